# msmux's help and its man page, both made from Help.txt when the build is configured:
#   MsmuxHelp.h  the text as a C string, which `msmux --help` prints;
#   msmux.1      the same text as a man page: the first line is its NAME, the usage block its
#                SYNOPSIS, every "Heading:" line at the start of a line a section.
# Takes up to count leading spaces off the line in variable var (REGEX REPLACE would take every
# run of them: its ^ matches again after each replacement).
macro(msmux_strip_indent var count)
  string(LENGTH "${${var}}" _length)
  string(REPEAT " " ${count} _indent)
  if(_length GREATER_EQUAL ${count})
    string(SUBSTRING "${${var}}" 0 ${count} _head)
    if(_head STREQUAL _indent)
      string(SUBSTRING "${${var}}" ${count} -1 ${var})
    endif()
  endif()
endmacro()

function(msmux_help_pages source header manpage version)
  file(READ ${source} text)
  string(REGEX REPLACE "\n$" "" text "${text}")

  # The C string.
  string(REPLACE "\\" "\\\\" ctext "${text}")
  string(REPLACE "\"" "\\\"" ctext "${ctext}")
  string(REPLACE "\n" "\\n\"\n    \"" ctext "${ctext}")
  file(WRITE ${header}.tmp "// Made from host/msmux/Help.txt by HelpPages.cmake: edit that file.\n#pragma once\n\n"
                           "static const char kMsmuxHelp[] =\n    \"${ctext}\\n\";\n")
  configure_file(${header}.tmp ${header} COPYONLY)  # touched only when it changed

  # The man page.
  # One list item per line: semicolons and brackets, which CMake's lists treat specially, stand
  # aside as control characters until each line is taken.
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE ";" "${semicolon}" listed "${text}")
  string(REPLACE "[" "${open}" listed "${listed}")
  string(REPLACE "]" "${close}" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(roff ".TH MSMUX 1 \"\" \"msmux ${version}\" \"User Commands\"\n")
  # The states are compared as quoted words: an unquoted word would name any variable of that
  # name in the calling scope.
  set(state name)
  foreach(line IN LISTS lines)
    string(REPLACE "${semicolon}" ";" line "${line}")
    string(REPLACE "${open}" "[" line "${line}")
    string(REPLACE "${close}" "]" line "${line}")
    string(REPLACE "\\" "\\e" out "${line}")
    string(REPLACE "-" "\\-" out "${out}")
    if(out MATCHES "^[.']")
      set(out "\\&${out}")
    endif()
    if(state STREQUAL "name")
      string(APPEND roff ".SH NAME\n${out}\n")
      set(state beforeUsage)
    elseif(state STREQUAL "beforeUsage")
      if(line MATCHES "^usage: ")
        string(REGEX REPLACE "^usage: " "" out "${out}")
        string(APPEND roff ".SH SYNOPSIS\n.nf\n${out}\n")
        set(state usage)
      endif()
    elseif(line MATCHES "^[A-Z][^ ].*:$")
      string(REGEX REPLACE ":$" "" heading "${out}")
      string(TOUPPER "${heading}" heading)
      if(state STREQUAL "section" OR state STREQUAL "usage")
        string(APPEND roff ".fi\n")
      endif()
      string(APPEND roff ".SH ${heading}\n.nf\n")
      set(state section)
    elseif(state STREQUAL "usage")
      if(line STREQUAL "")
        string(APPEND roff ".fi\n")
        set(state between)
      else()
        msmux_strip_indent(out 7)
        string(APPEND roff "${out}\n")
      endif()
    elseif(state STREQUAL "section")
      msmux_strip_indent(out 2)
      string(APPEND roff "${out}\n")
    endif()
  endforeach()
  if(state STREQUAL "section" OR state STREQUAL "usage")
    string(APPEND roff ".fi\n")
  endif()
  file(WRITE ${manpage}.tmp "${roff}")
  configure_file(${manpage}.tmp ${manpage} COPYONLY)
endfunction()
