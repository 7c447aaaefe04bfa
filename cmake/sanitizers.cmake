# Builds with sanitizers, each in a build folder of its own (scripts/sanitize.sh):
#
#   -DTESSARY_SANITIZE=address,undefined -DTESSARY_FUZZ=ON   (clang) the whole C++ suite under
#        AddressSanitizer and UBSan, and the libFuzzer targets of fuzz/ from the same objects
#   -DTESSARY_SANITIZE=thread                                  the host's server and proxy tests under
#        ThreadSanitizer
#
# A finding always ends the program: nothing is reported and then carried on from.
set(TESSARY_SANITIZE "" CACHE STRING "sanitizers for every target (address,undefined or thread), or none")
option(TESSARY_FUZZ "build the libFuzzer targets of fuzz/ (needs clang and its runtime)" OFF)

if(TESSARY_SANITIZE)
  add_compile_options(-fsanitize=${TESSARY_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TESSARY_SANITIZE})
endif()

if(TESSARY_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns that ThreadSanitizer does not model the fences of Boost.Asio's fenced blocks. A handler
  # passed between threads goes through the scheduler's queue under its mutex, which it does model.
  add_compile_options(-Wno-tsan)
endif()

if(TESSARY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARY_FUZZ needs clang (scripts/sanitize.sh configures it)")
  endif()
  # Every object is instrumented for coverage, the tests' too (it costs them little); only the fuzzing
  # targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # GCC 12's standard library offers std::expected only to a compiler that announces C++20 concepts in
  # full (__cpp_concepts 202002L). Clang implements what <expected> needs (conditionally trivial special
  # members) from version 16 on, but announces 201907L until 19.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile GCC 12's <expected>; use clang 16")
  endif()
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
