# The Windows build's own tests (included by host/tests/CMakeLists.txt), run under Wine through the
# cross-compiling emulator: the Windows half of the platform layer, the launcher with fake programs, the
# executable's resources and standard error, and a smoke test of Tessary.exe driven from Linux.

# Every Windows program of the tests runs under exit_status (scripts/wine-run.sh --exit-status): the
# emulator names it (cmake/toolchain-mingw64.cmake), and the tests that start Wine themselves are given it.
if(NOT TESSARY_WINE_EXIT_STATUS)
  message(FATAL_ERROR "the Windows tests need the toolchain's TESSARY_WINE_EXIT_STATUS (cmake/toolchain-mingw64.cmake)")
endif()
get_filename_component(_status_dir "${TESSARY_WINE_EXIT_STATUS}" DIRECTORY)
get_filename_component(_status_name "${TESSARY_WINE_EXIT_STATUS}" NAME_WE)
add_executable(exit_status windows/exit_status.cpp)
target_compile_options(exit_status PRIVATE -municode)
target_link_options(exit_status PRIVATE -municode -static)
target_link_libraries(exit_status PRIVATE tessary_warnings)
set_target_properties(exit_status PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${_status_dir}" OUTPUT_NAME "${_status_name}")
# The tests are listed by running host_tests under the emulator as soon as it is linked.
add_dependencies(host_tests exit_status)
add_test(NAME WindowsWine.ExitStatusIsTheOneWindowsRecorded
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run_test.mjs"
          --wine-run "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" --prefix "${TESSARY_WINEPREFIX}"
          --exit-status "${TESSARY_WINE_EXIT_STATUS}" --record-args "${CMAKE_CURRENT_BINARY_DIR}/record_args.exe")
set_tests_properties(WindowsWine.ExitStatusIsTheOneWindowsRecorded PROPERTIES TIMEOUT 300)

file(GLOB HOST_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp")
target_sources(host_tests PRIVATE ${HOST_WINDOWS_TEST_SOURCES})
target_include_directories(host_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/windows")
target_link_libraries(host_tests PRIVATE version shell32)

# The stand-in for msedge.exe and rundll32.exe: records its arguments next to itself.
add_executable(record_args windows/record_args.cpp)
target_compile_options(record_args PRIVATE -municode)
target_link_options(record_args PRIVATE -municode -static)
target_link_libraries(record_args PRIVATE shell32 tessary_warnings)
set_target_properties(record_args PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(host_tests record_args)

# The shared tests that show what Wine's WinHTTP cannot do; the Windows tests check what it can of the same
# behaviour (windows/http_client_win_test.cpp):
# - WinHTTP adds "Connection: Keep-Alive" to every request (Windows does too);
# - Wine's WinHTTP passes an interim reply (103) on as the final one and cannot read the real one after it;
# - it accepts a reply head that was cut off or has overlong lines;
# - closing a request handle does not close its connection while a step is in flight (Windows does).
set(HOST_TESTS_NOT_UNDER_WINE
  HttpClient.SendsExactlyTheCallersHeadersAndBody
  HttpClient.ReplyHeadAndBodyAsTheServerSentThem
  HttpClient.FailuresBeforeTheHead
  HttpClient.CancelAbandonsTheCallAndItsConnection
  Proxy.CancelAbandonsTheUpstreamCall)
list(JOIN HOST_TESTS_NOT_UNDER_WINE ":" _skipped)
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-${_skipped}" PROPERTIES TIMEOUT 300)

# Under Wine the build machine's root folder is the drive Z:.
target_compile_definitions(host_tests PRIVATE
  TESSARY_RECORD_ARGS_EXE="Z:${CMAKE_CURRENT_BINARY_DIR}/record_args.exe"
  TESSARY_TECH_EXE="Z:$<TARGET_FILE:tessary-tech>")

# Tessary.exe under Wine, checked from Linux the way the pages and the relay meet it; trust_cert lets
# Windows trust the certificate of its TLS relay for the time of the test.
add_executable(trust_cert windows/trust_cert.cpp)
target_compile_options(trust_cert PRIVATE -municode)
target_link_options(trust_cert PRIVATE -municode -static)
target_link_libraries(trust_cert PRIVATE crypt32 tessary_warnings)
add_test(NAME WindowsSmoke.TessaryUnderWine
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/windows/smoke.mjs"
          --wine-run "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" --prefix "${TESSARY_WINEPREFIX}"
          --exe "$<TARGET_FILE:tessary-tech>" --web "${TESSARY_WEB_OUT}" --version "${TESSARY_APP_VERSION}"
          --trust-tool "$<TARGET_FILE:trust_cert>" --exit-status "$<TARGET_FILE:exit_status>")
set_tests_properties(WindowsSmoke.TessaryUnderWine PROPERTIES TIMEOUT 300)

# The Yes/No message box on a virtual display, answered with the keyboard (xvfb-run and xdotool).
add_executable(ask_yes_no windows/ask_yes_no.cpp)
target_link_libraries(ask_yes_no PRIVATE tessary_host tessary_warnings)
add_test(NAME WindowsDesktop.MessageBoxAnswers
  COMMAND xvfb-run -a sh "${CMAKE_CURRENT_SOURCE_DIR}/windows/message_box_test.sh"
          "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" "${TESSARY_WINE_EXIT_STATUS}" "${TESSARY_WINEPREFIX}-display"
          "$<TARGET_FILE:ask_yes_no>")
set_tests_properties(WindowsDesktop.MessageBoxAnswers PROPERTIES TIMEOUT 180)
