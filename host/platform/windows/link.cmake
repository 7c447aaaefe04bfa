# The Windows build of the host (included by host/CMakeLists.txt): the system and MinGW libraries, a fully
# static link so that Tessary.exe runs without any DLL beside it, and, for the executable itself, the
# windowed subsystem, its name, the application manifest, the version resource and the icon.

# libgcrypt and libgpg-error from Debian's MinGW packages (libgcrypt-mingw-w64-dev), the static archives.
find_library(TESSARY_MINGW_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(TESSARY_MINGW_GPG_ERROR NAMES libgpg-error.a REQUIRED)
find_path(TESSARY_MINGW_GCRYPT_INCLUDE gcrypt.h REQUIRED)
target_include_directories(tessary_host SYSTEM PUBLIC "${TESSARY_MINGW_GCRYPT_INCLUDE}")
target_link_libraries(tessary_host PUBLIC
  "${TESSARY_MINGW_GCRYPT}" "${TESSARY_MINGW_GPG_ERROR}"
  winhttp crypt32 bcrypt advapi32 shell32 user32 ws2_32 mswsock)
# Unicode Windows headers (the wide functions are called by name anyway), Windows 7 as the oldest system,
# and no min/max macros in the way of the standard library.
target_compile_definitions(tessary_host PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Every executable that links the host (Tessary.exe and the test programs) carries the C++ runtime, the
# thread library and libgcrypt inside it.
target_link_options(tessary_host INTERFACE -static -static-libgcc -static-libstdc++)

# Test discovery runs the test programs under Wine; let it happen when the tests run, not at build time, so
# that building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The resources: the icon is drawn at build time from the shapes of the page icon, web/icon.png (node is
# already needed for the page assets).
set(_win_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_res_dir "${CMAKE_CURRENT_BINARY_DIR}/windows-resources")
set(TESSARY_ICON_FILE "${_res_dir}/tessary.ico")
add_custom_command(
  OUTPUT "${TESSARY_ICON_FILE}"
  COMMAND "${NODE_EXECUTABLE}" "${_win_dir}/make_icon.mjs" "${TESSARY_ICON_FILE}"
  DEPENDS "${_win_dir}/make_icon.mjs" "${CMAKE_SOURCE_DIR}/scripts/icon.mjs" "${CMAKE_SOURCE_DIR}/scripts/png.mjs"
  COMMENT "Drawing the program icon"
  VERBATIM)

# The version resource takes its numbers from the application version ("0.8.6" -> 0,8,6,0).
string(REGEX MATCHALL "[0-9]+" _v "${TESSARY_APP_VERSION}")
list(APPEND _v 0 0 0 0)
list(GET _v 0 TESSARY_VERSION_MAJOR)
list(GET _v 1 TESSARY_VERSION_MINOR)
list(GET _v 2 TESSARY_VERSION_PATCH)
list(GET _v 3 TESSARY_VERSION_BUILD)
set(TESSARY_MANIFEST_FILE "${_res_dir}/Tessary.exe.manifest")
configure_file("${_win_dir}/tessary.manifest" "${TESSARY_MANIFEST_FILE}" @ONLY)
configure_file("${_win_dir}/tessary.rc" "${_res_dir}/tessary.rc" @ONLY)
set_source_files_properties("${_res_dir}/tessary.rc" PROPERTIES
  OBJECT_DEPENDS "${TESSARY_ICON_FILE};${TESSARY_MANIFEST_FILE}")

# tessary-tech is defined after this file is included; its Windows properties are set once the directory
# has been read.
function(tessary_windows_executable)
  target_sources(tessary-tech PRIVATE "${_res_dir}/tessary.rc")
  set_target_properties(tessary-tech PROPERTIES OUTPUT_NAME Tessary WIN32_EXECUTABLE ON)
  # A release carries no symbol tables (they triple its size); the other builds keep them for debugging.
  target_link_options(tessary-tech PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()
cmake_language(DEFER CALL tessary_windows_executable)
