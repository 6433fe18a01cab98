# Warning flags, chosen per compiler, in MSFF_WARNINGS (used by every target of the tree).
#
# Using a deprecated FFmpeg API is always an error, so the code keeps building on newer FFmpeg
# releases. Every other warning becomes an error only with MSFF_WERROR (scripts/test.sh and CI
# turn it on), so a compiler newer than the ones tested warns a user instead of breaking the build.
option(MSFF_WERROR "Treat every warning as an error" OFF)

set(MSFF_WARNINGS -Wall -Wextra -Werror=deprecated-declarations)
if(MSFF_WERROR)
  list(APPEND MSFF_WARNINGS -Werror)
endif()

# The tests' flags. GCC 12 at -O3 reports a null destination for the memmove that
# <bits/stl_algobase.h> does inside std::vector's copy assignment (<bits/vector.tcc>), on a path
# the vector's own size check rules out; clang has no such false positive.
set(MSFF_TEST_WARNINGS ${MSFF_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MSFF_TEST_WARNINGS -Wno-nonnull)
endif()
