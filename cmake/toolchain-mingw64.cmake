# Cross build of the host for 64-bit Windows on Debian, with MinGW-w64 in its posix thread model (the win32
# model has no std::thread). Use with a build folder of its own and -DTESSARY_HOST_ONLY=ON:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DTESSARY_HOST_ONLY=ON
# Tests run through Wine (scripts/wine-run.sh) in a private prefix under the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSARY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSARY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARY_MINGW_TRIPLE}-windres)

# Libraries and headers come only from the MinGW tree; programs (node, npm) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARY_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only dependencies (Boost, nlohmann/json) and GoogleTest have no MinGW packages on Debian; these
# package files serve them from the build machine's headers and sources without exposing /usr/include.
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw64")
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw64")
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw64")

# Test programs run under Wine, in a prefix of this build folder's own, each through the build's own
# exit_status.exe (host/tests/windows/tests.cmake builds it where this names it): the status a test reports
# is then the one Windows recorded, not that of a Unix process the wine server may kill as it tears down.
set(TESSARY_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for running the tests")
set(TESSARY_WINE_EXIT_STATUS "${CMAKE_BINARY_DIR}/host/tests/exit_status.exe" CACHE INTERNAL
    "the program every test of this build runs under, which reports the status Windows recorded")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;--exit-status;${TESSARY_WINE_EXIT_STATUS};${TESSARY_WINEPREFIX}")
