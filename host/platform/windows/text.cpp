// UTF-8/UTF-16 conversion, command-line quoting and the program search of the Windows platform layer.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace platform::win {

std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > 0x7fffffff) return std::nullopt;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          out.data(), n) != n)
    return std::nullopt;
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > 0x7fffffff) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate turns into U+FFFD instead of failing the text.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  // Backslashes are literal unless a quote follows them; then each one needs its escape, and so does the
  // quote. The closing quote that we add counts as such a quote for trailing backslashes.
  std::wstring out = L"\"";
  size_t i = 0;
  for (;;) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
    ++i;
  }
  out.push_back(L'"');
  return out;
}

std::optional<std::wstring> commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  if (program.find(L'"') != std::wstring_view::npos) return std::nullopt;
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const auto& a : args) {
    line += L' ';
    line += quoteArgument(a);
  }
  return line;
}

namespace {

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(std::wstring_view name) {
  size_t sep = name.find_last_of(L"\\/");
  size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && (sep == std::wstring_view::npos || dot > sep);
}

}  // namespace

std::optional<std::wstring> findProgram(std::wstring_view program) {
  if (program.empty()) return std::nullopt;
  bool withExe = !hasExtension(program);
  if (program.find_first_of(L"\\/:") != std::wstring_view::npos) {
    std::wstring p(program);
    if (isFile(p)) return p;
    if (withExe && isFile(p + L".exe")) return p + L".exe";
    return std::nullopt;
  }
  std::wstring path;
  if (DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0); size > 0) {
    path.resize(size);
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  }

  size_t start = 0;
  while (start <= path.size()) {
    size_t semi = path.find(L';', start);
    std::wstring dir = path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    start = semi == std::wstring::npos ? path.size() + 1 : semi + 1;
    // A PATH entry may be written in quotes to hold a ';'.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries ("." among them) would make the result depend on the working directory.
    bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/'));
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + std::wstring(program);
    if (withExe) candidate += L".exe";
    if (isFile(candidate)) return candidate;
  }
  // Windows' own programs (rundll32) even when PATH has lost the folder that holds them.
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring candidate = std::wstring(system, n) + L"\\" + std::wstring(program);
    if (withExe) candidate += L".exe";
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform::win
