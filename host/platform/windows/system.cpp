// Windows: environment, files, randomness, registered content types, the listening socket, process start
// and requests to end. Paths and texts arrive as UTF-8 and go to the wide functions, so names outside the
// ANSI code page work.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "detached.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace platform {

using win::narrow;
using win::widen;

namespace {

// The host is a windowed program: it has no console and never opens one. When the program that started
// it redirected standard error (a file, a pipe), the handle is inherited, and the C runtime's stderr has
// to write to it. Bind it before main() runs, in case the runtime left descriptor 2 unbound (it does so
// for a windowed program whose handle it did not recognise), and make it unbuffered so that every log
// line leaves at once.
struct StandardErrorBinding {
  StandardErrorBinding() {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // nobody listens: writes fail quietly
    // A descriptor 2 that the runtime did bind (to this handle, or to one a C runtime parent passed on)
    // stays as it is.
    intptr_t bound = _get_osfhandle(2);
    if (bound == -1 || bound == -2) {
      HANDLE dup = nullptr;
      // A descriptor of its own, so that the standard handle stays open whatever the runtime does with 2.
      if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_TEXT);
        if (fd < 0) {
          CloseHandle(dup);
        } else if (fd != 2) {
          _dup2(fd, 2);
          _close(fd);
        }
      }
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
};
const StandardErrorBinding standardErrorBinding;

HANDLE openForWrite(const std::wstring& path, DWORD disposition) {
  // Only the attributes matter on Windows (the rights come from the folder): never read-only.
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAll(HANDLE h, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &written, nullptr) || written == 0) return false;
    off += written;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string getEnv(const char* name) {
  auto wname = widen(name ? name : "");
  if (!wname || wname->empty()) return {};
  std::wstring value(64, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to empty text
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the closing zero when the buffer was too small
  }
}

std::string userConfigDir() { return getEnv("AppData"); }

char pathSeparator() { return '\\'; }

bool makeDirs(const std::string& path) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return false;
  DWORD n = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  // Every prefix that ends before a separator, then the whole path. The ones that name a drive, a share
  // or an existing folder fail harmlessly; what counts is that the folder exists at the end.
  for (size_t i = 1; i < full.size(); ++i) {
    if (full[i] == L'\\' || full[i] == L'/') CreateDirectoryW(full.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(full.c_str(), nullptr);
  DWORD attrs = GetFileAttributesW(full.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool writeFile(const std::string& path, std::string_view bytes) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return false;
  HANDLE h = openForWrite(*wide, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(h, bytes);
  if (!CloseHandle(h)) ok = false;
  return ok;
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return false;
  unsigned char tag[6];
  if (!secureRandom(tag, sizeof tag)) return false;
  std::wstring tmp = *wide + L".";
  for (unsigned char b : tag) {
    tmp += L"0123456789abcdef"[b >> 4];
    tmp += L"0123456789abcdef"[b & 15];
  }
  HANDLE h = openForWrite(tmp, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Flushed before the rename: a crash right after it must not leave the name on empty content.
  bool ok = writeAll(h, bytes) && FlushFileBuffers(h);
  if (!CloseHandle(h)) ok = false;
  if (ok) ok = MoveFileExW(tmp.c_str(), wide->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

std::optional<std::string> readFile(const std::string& path) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  // Shared for deletion too, so that a reader never stands in the way of replaceFile or removeFile.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (1ll << 31))
    out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

bool removeFile(const std::string& path) {
  auto wide = widen(path);
  return wide && !wide->empty() && DeleteFileW(wide->c_str());
}

bool fileExists(const std::string& path) {
  auto wide = widen(path);
  return wide && !wide->empty() && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// A security descriptor whose access list grants the current user full access and nobody else anything,
// with nothing inherited from the folder; freed with LocalFree. Null when the user cannot be told.
PSECURITY_DESCRIPTOR userOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : 1);
  wchar_t* sid = nullptr;
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid);
  CloseHandle(token);
  if (!ok) return nullptr;
  // D:P – a protected access list, so the folder's entries are not inherited; one entry: file all
  // access (FA) for the user's SID.
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return nullptr;
  return sd;
}

}  // namespace

std::optional<PrivateFile> writePrivateFile(const std::string& name, std::string_view bytes) {
  auto wname = widen(name);
  if (!wname || wname->empty() || wname->find_first_of(L"\\/:") != std::wstring::npos) return std::nullopt;
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);  // the user's own, with a separator at its end
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  std::wstring path = std::wstring(tmp, n) + *wname;
  PSECURITY_DESCRIPTOR sd = userOnlyDescriptor();
  if (!sd) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  bool ok = writeAll(h, bytes);
  if (!CloseHandle(h)) ok = false;
  if (!ok) {
    DeleteFileW(path.c_str());
    return std::nullopt;
  }
  return PrivateFile{narrow(path), {}};
}

bool removePrivateFile(const PrivateFile& file) {
  auto wide = widen(file.path);
  if (!wide || wide->empty()) return true;
  return DeleteFileW(wide->c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> registeredContentTypes() {
  // The class root merges the machine's and the user's classes: every key whose name begins with "." is
  // an extension, and its "Content Type" value (when it has one) the type registered for it. Key names
  // compare without case in the registry, so the extensions come back in lower case.
  std::vector<std::pair<std::string, std::string>> out;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &root) !=
      ERROR_SUCCESS)
    return out;
  wchar_t name[256];  // the longest key name the registry allows is 255 characters
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    LONG rc = RegEnumKeyExW(root, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    if (len < 2 || name[0] != L'.') continue;
    wchar_t value[256];
    DWORD size = sizeof value;
    if (RegGetValueW(root, name, L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
      continue;
    std::wstring_view type(value, size / sizeof(wchar_t));
    while (!type.empty() && type.back() == L'\0') type.remove_suffix(1);
    if (type.empty()) continue;
    out.emplace_back(lowerAscii(narrow(std::wstring_view(name, len))), narrow(type));
  }
  RegCloseKey(root);
  return out;
}

std::expected<void, std::error_code> prepareListenSocket(std::uintptr_t socket) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return std::unexpected(std::error_code(WSAGetLastError(), std::system_category()));
  return {};
}

bool startProcess(const std::string& program, const std::vector<std::string>& args, ProcessEnded ended) {
  auto wprogram = widen(program);
  if (!wprogram) return false;
  std::vector<std::wstring> wargs;
  for (const auto& a : args) {
    auto w = widen(a);
    if (!w) return false;
    wargs.push_back(std::move(*w));
  }
  auto path = win::findProgram(*wprogram);
  if (!path) return false;
  auto line = win::commandLine(*path, wargs);
  // CreateProcessW's limit for the whole command line, with its closing zero.
  if (!line || line->size() >= 32767) return false;

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited (a browser must not hold our standard error open for as long as it runs),
  // and a console program gets no console window.
  if (!CreateProcessW(path->c_str(), line->data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  if (!ended) {
    CloseHandle(pi.hProcess);
    return true;
  }
  // The process handle is this thread's to wait on and close; Windows keeps the exit code until then.
  // Without a thread the program still runs, unwatched.
  try {
    startDetached([process = pi.hProcess, ended = std::move(ended)] {
      DWORD code = 0;
      bool read = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
      CloseHandle(process);
      ended(read ? static_cast<int>(code) : -1);
    });
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);
  }
  return true;
}

// A windowed program without a console is sent no request to end that it could act on: logging off or
// shutting down ends it outright, and taskkill without /F refuses a program that has no window. The
// forwarding page, in the user's temporary folder, is the system's to clear then.
void watchEndRequests(std::function<void(int request)>) {}

void endAsRequested(int request) {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(request));
}

}  // namespace platform
