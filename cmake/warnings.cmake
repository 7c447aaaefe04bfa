# One set of warnings for every target of the project: the programs, their libraries, the tests and what
# they share, the benchmarks and the tools. Each target links `tessary_warnings` PRIVATE, so the flags
# never leak into a target of another project (GoogleTest built from source for the cross build).
#
# TESSARY_WERROR turns the warnings into errors. `make test` (and so CI) turns it on. It takes effect only
# with the compiler the tree is kept clean with (GCC 12, native and MinGW-w64): another compiler version
# brings warnings of its own, and a developer's build should not fail over them.
option(TESSARY_WERROR "Treat warnings as errors (with GCC 12)" OFF)

add_library(tessary_warnings INTERFACE)
target_compile_options(tessary_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow                # a name that hides another one, the kind of slip a refactoring makes
  -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-qual -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's own: clang knows neither (the fuzzing build uses clang).
  target_compile_options(tessary_warnings INTERFACE -Wduplicated-cond -Wlogical-op)
endif()
# GCC 12 reports overlapping copies inside std::string's own inlined code at -O3 (GCC bug 105329), which
# no code of ours can avoid.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tessary_warnings INTERFACE -Wno-restrict)
endif()

if(TESSARY_WERROR)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tessary_warnings INTERFACE -Werror)
  else()
    message(STATUS "TESSARY_WERROR: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} keeps warnings as warnings")
  endif()
endif()
