# The plug-in's exported names come from one list, src/plugin/exports.map (an ELF version
# script: the names between "global:" and "local:", '*' as a wildcard). Mach-O's linker takes an
# exported-symbols list instead; it is written from the same map, each name with the leading
# underscore Mach-O gives C and C++ symbols, so both platforms export exactly the same names.
# A version script exports a listed name only where the library defines it; ld64 fails the link
# for a plain name the library lacks (the base muxer's vtable, say, which only a compiler that
# emits it defines), so each plain name is written as the pattern that matches only itself
# (its last character in brackets), which ld64 applies as the version script does.

# The global names of a version script, in their order.
function(msff_export_map_names map out_var)
  file(READ "${map}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")  # comments
  string(FIND "${text}" "global:" first)
  string(FIND "${text}" "local:" last)
  if(first LESS 0 OR last LESS first)
    message(FATAL_ERROR "${map}: no 'global:' block before 'local:'")
  endif()
  math(EXPR first "${first} + 7")
  math(EXPR length "${last} - ${first}")
  string(SUBSTRING "${text}" ${first} ${length} block)
  string(REPLACE ";" " " block "${block}")  # a CMake list separator otherwise
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\*?" names "${block}")
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# Writes the Mach-O exported-symbols list for `map` to `out` (rewritten only when it changes).
function(msff_write_apple_exports map out)
  msff_export_map_names("${map}" names)
  set(text "")
  foreach(name IN LISTS names)
    if(name MATCHES "\\*$")
      string(APPEND text "_${name}\n")
    else()
      string(REGEX REPLACE "(.)$" "[\\1]" pattern "${name}")
      string(APPEND text "_${pattern}\n")
    endif()
  endforeach()
  set(old "")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${out}" "${text}")
  endif()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${map}")
endfunction()
