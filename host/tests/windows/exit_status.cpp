// Runs a program and reports its exit status as Windows records it:
//   exit_status PROGRAM [ARGS...]                      prints "exit-status N" on standard output
//   exit_status --status-file FILE PROGRAM [ARGS...]   writes "N" into FILE, prints nothing
// The program shares this one's standard handles and environment. Once it has ended, this reports its
// status and ends with the same status.
// Under Wine the status a Linux parent sees for a Windows program is the status of its Unix process, which
// the wine server may kill outright while that process is still tearing down after the program itself has
// ended (more often on a busy machine, and after TLS libraries were loaded); the status the program chose
// is then lost. Read through this, it is the program's own. This program's own Unix process may be killed
// the same way, so its exit status is no more reliable than the program's: the report is what counts.
// The file form is the one for callers that pass the program's standard output on untouched
// (scripts/wine-run.sh --exit-status, which every test of the Windows build runs under).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

void inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

// The status as decimal digits in a file of its own. Once WriteFile has returned, the text is the
// system's: a kill of this process while it ends cannot take it back.
bool writeStatus(const wchar_t* path, DWORD status) {
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string text = std::to_string(status) + "\n";
  DWORD written = 0;
  bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  return CloseHandle(f) && ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  const wchar_t* statusFile = nullptr;
  if (argc > 2 && std::wstring(argv[1]) == L"--status-file") {
    statusFile = argv[2];
    first = 3;
  }
  if (argc <= first) {
    std::fputs("usage: exit_status [--status-file FILE] PROGRAM [ARGS...]\n", stderr);
    return 64;
  }
  std::wstring line;
  for (int i = first; i < argc; ++i) {
    if (i > first) line.push_back(L' ');
    line += quoted(argv[i]);
  }
  inheritable(STD_INPUT_HANDLE);
  inheritable(STD_OUTPUT_HANDLE);
  inheritable(STD_ERROR_HANDLE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // No application name: the program is looked for the way a command line finds it (a bare "reg" too).
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "exit_status: cannot start the program (error %lu)\n", GetLastError());
    return 127;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  if (statusFile) {
    if (!writeStatus(statusFile, status)) {
      std::fprintf(stderr, "exit_status: cannot write the status file (error %lu)\n", GetLastError());
      return 125;
    }
  } else {
    std::printf("exit-status %lu\n", status);
    std::fflush(stdout);
  }
  return static_cast<int>(status);
}
