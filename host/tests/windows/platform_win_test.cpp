// The Windows half of the platform layer, run on Windows (here: under Wine): UTF-8 text through the wide
// functions, files, the environment, DPAPI, randomness, the registry's content types, and process start
// with the Windows quoting rules.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "platform/platform.h"
#include "platform/windows/win.h"
#include "tempdir.h"
#include "win_test_util.h"

using platform::win::narrow;
using platform::win::widen;
using wintest::EnvOverride;

namespace {

std::wstring W(const std::string& s) { return widen(s).value(); }

// Bytes that a text-mode write or read would change, and a zero.
const std::string kBinary = std::string("\0\r\n\n\r\x1a\xff\x80 end", 12);

}  // namespace

// ---- text -------------------------------------------------------------------------------------------------

TEST(WinText, Utf8AndUtf16) {
  const std::string text = "Ação ☃ 日本 \xf0\x9f\x98\x80";  // an emoji needs a surrogate pair
  auto w = widen(text);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, L"A\u00e7\u00e3o \u2603 \u65e5\u672c \xd83d\xde00");
  EXPECT_EQ(narrow(*w), text);
  EXPECT_EQ(widen(""), std::wstring());

  // Nothing that a Windows string could not carry exactly is let through.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff"), std::string("\xc0\xaf"),
                                 std::string("\xed\xa0\x80"), std::string("ab\xe2\x82")})
    EXPECT_FALSE(widen(bad)) << testing::PrintToString(bad);

  // A lone surrogate from the system becomes U+FFFD instead of making the text disappear.
  EXPECT_EQ(narrow(std::wstring(L"a\xd800z")), "a\xef\xbf\xbdz");
}

// ---- quoting ---------------------------------------------------------------------------------------------

TEST(WinQuoting, ArgumentsByTheStandardRules) {
  // Expected forms worked out from the parsing rules: whitespace or a quote needs quotes; backslashes are
  // literal except before a quote, where each is doubled and the quote escaped; the closing quote counts.
  struct Case {
    std::wstring arg, quoted;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"\"", L"\"\\\"\""},
      {L"trailing\\", L"trailing\\"},  // no quotes needed: the backslash stays single
      {L"with space\\", L"\"with space\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"C:\\Program Files\\Edge\\", L"\"C:\\Program Files\\Edge\\\\\""},
      {L"--app=http://127.0.0.1:49152/#k=ab12", L"--app=http://127.0.0.1:49152/#k=ab12"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win::quoteArgument(c.arg), c.quoted) << narrow(c.arg);

  EXPECT_EQ(platform::win::commandLine(L"C:\\Program Files\\x.exe", {L"a b", L"c"}),
            L"\"C:\\Program Files\\x.exe\" \"a b\" c");
  EXPECT_EQ(platform::win::commandLine(L"x.exe", {}), L"\"x.exe\"");
  EXPECT_FALSE(platform::win::commandLine(L"bad\"name.exe", {}));
}

TEST(WinProcess, ArgumentsArriveExactlyAsGiven) {
  testsupport::TempDir dir;
  // Spaces and letters outside the ANSI code page in the program's own path too.
  std::string exe = dir.path() + "\\Pasta com espaço\\Ação ☃.exe";
  wintest::placeRecorder(exe);
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "\"", "\\", "trailing\\", "with space\\",
      "a\\\"b", "a\\\\\"b", "\\\\server\\share", "C:\\Program Files\\Edge\\", "\"quoted\"", "  ", "x\ny",
      "Ação ☃ 日本", "--app=http://127.0.0.1:49152/#k=0123456789abcdef", "--window-size=1060,700"};
  ASSERT_TRUE(platform::startProcess(exe, args));
  auto rec = wintest::waitForRecord(exe);
  ASSERT_TRUE(rec) << "the program did not run";
  EXPECT_EQ(rec->crt, args);
  EXPECT_EQ(rec->shell, args);
}

TEST(WinProcess, BareNamesComeOnlyFromThePathFolders) {
  testsupport::TempDir work, onPath, later;
  // A program of that name in the working directory must never be the one that starts.
  wintest::placeRecorder(work.path() + "\\tessary-probe.exe");
  wintest::placeRecorder(later.path() + "\\tessary-probe.exe");
  std::wstring oldCwd(MAX_PATH * 4, L'\0');
  oldCwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(oldCwd.size()), oldCwd.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(W(work.path()).c_str()));

  {
    // "." and other relative entries are skipped, as is an empty one.
    EnvOverride path("PATH", ".;;relative\\dir;" + onPath.path());
    EXPECT_FALSE(platform::startProcess("tessary-probe", {"x"}));
  }
  {
    // The first folder that holds it, with ".exe" added to the bare name.
    wintest::placeRecorder(onPath.path() + "\\tessary-probe.exe");
    EnvOverride path("PATH", ".;\"" + onPath.path() + "\";" + later.path());
    EXPECT_TRUE(platform::startProcess("tessary-probe", {"first"}));
    auto rec = wintest::waitForRecord(onPath.path() + "\\tessary-probe.exe");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->crt, std::vector<std::string>{"first"});
  }
  {
    // Windows' own programs are found even without PATH.
    EnvOverride path("PATH", std::nullopt);
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(platform::win::findProgram(L"rundll32"), std::wstring(system, n) + L"\\rundll32.exe");
    EXPECT_FALSE(platform::win::findProgram(L"tessary-probe"));
  }
  SetCurrentDirectoryW(oldCwd.c_str());
  EXPECT_FALSE(platform::fileExists(work.path() + "\\tessary-probe.exe.args"));
  EXPECT_FALSE(platform::fileExists(later.path() + "\\tessary-probe.exe.args"));
}

// Whoever asks learns how the program ended: its exit code, as the launcher reads a browser that refused.
TEST(WinProcess, TheEndIsReportedWithTheExitCode) {
  for (int code : {0, 1, 7}) {
    std::promise<int> ended;
    auto status = ended.get_future();
    ASSERT_TRUE(platform::startProcess("cmd", {"/c", "exit", std::to_string(code)},
                                       [&ended](int s) { ended.set_value(s); }));
    ASSERT_EQ(status.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "no end was reported";
    EXPECT_EQ(status.get(), code);
  }
}

TEST(WinProcess, WhatCannotStartFails) {
  testsupport::TempDir dir;
  std::string notAProgram = dir.path() + "\\msedge.exe";
  ASSERT_TRUE(platform::writeFile(notAProgram, "this is not a program\n"));
  std::string good = dir.path() + "\\good.exe";
  wintest::placeRecorder(good);

  EXPECT_FALSE(platform::startProcess(notAProgram, {"--app=x"}));
  EXPECT_FALSE(platform::startProcess(dir.path() + "\\missing.exe", {}));
  EXPECT_FALSE(platform::startProcess("tessary-no-such-program", {}));
  EXPECT_FALSE(platform::startProcess("", {}));
  // An argument that is not valid UTF-8, or that holds a zero, would reach the program changed.
  EXPECT_FALSE(platform::startProcess(good, {"ok", "\xff"}));
  EXPECT_FALSE(platform::startProcess(good, {std::string("a\0b", 3)}));
  EXPECT_FALSE(platform::startProcess(good, {std::string(40000, 'x')}));  // longer than a command line
  EXPECT_FALSE(platform::fileExists(good + ".args"));
}

// ---- files ------------------------------------------------------------------------------------------------

TEST(WinFiles, Utf8PathsThroughEveryOperation) {
  testsupport::TempDir dir;
  std::string folder = dir.path() + "\\Ação ☃ 日本\\sub dir/mixed\\separators";
  std::string file = folder + "\\ficheiro ü.bin";

  EXPECT_FALSE(platform::fileExists(folder));
  ASSERT_TRUE(platform::makeDirs(folder));
  EXPECT_TRUE(platform::makeDirs(folder));  // already there
  EXPECT_TRUE(platform::makeDirs(folder + "\\"));
  EXPECT_TRUE(std::filesystem::is_directory(wintest::pathOf(folder)));

  EXPECT_FALSE(platform::readFile(file));
  ASSERT_TRUE(platform::writeFile(file, kBinary));
  EXPECT_TRUE(platform::fileExists(file));
  EXPECT_EQ(platform::readFile(file), kBinary);  // byte for byte: no text-mode translation
  DWORD attrs = GetFileAttributesW(W(file).c_str());
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);

  // Truncated on rewrite.
  ASSERT_TRUE(platform::writeFile(file, "short"));
  EXPECT_EQ(platform::readFile(file), "short");
  ASSERT_TRUE(platform::writeFile(file, ""));
  EXPECT_EQ(platform::readFile(file), "");

  std::string big(5u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(platform::writeFile(file, big));
  EXPECT_EQ(platform::readFile(file), big);

  ASSERT_TRUE(platform::removeFile(file));
  EXPECT_FALSE(platform::fileExists(file));
  EXPECT_FALSE(platform::removeFile(file));
  EXPECT_TRUE(platform::fileExists(folder));  // the folder stays
}

TEST(WinFiles, ReplaceFileLeavesOnlyTheNewContent) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "\\Ação.bin";
  ASSERT_TRUE(platform::replaceFile(file, "first"));  // creates
  EXPECT_EQ(platform::readFile(file), "first");
  ASSERT_TRUE(platform::replaceFile(file, kBinary));
  EXPECT_EQ(platform::readFile(file), kBinary);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(wintest::pathOf(dir.path()))) {
    auto u8 = e.path().filename().u8string();
    names.emplace_back(u8.begin(), u8.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Ação.bin"});  // no temporary file left behind

  EXPECT_FALSE(platform::replaceFile(dir.path() + "\\no such folder\\x.bin", "x"));
}

TEST(WinFiles, WhatIsNotAFile) {
  testsupport::TempDir dir;
  EXPECT_FALSE(platform::readFile(dir.path()));  // a folder
  std::string blocker = dir.path() + "\\plain.txt";
  ASSERT_TRUE(platform::writeFile(blocker, "x"));
  EXPECT_FALSE(platform::makeDirs(blocker + "\\below"));  // a file in the way
  EXPECT_FALSE(platform::makeDirs(blocker));
  EXPECT_FALSE(platform::writeFile(dir.path(), "x"));
  EXPECT_FALSE(platform::writeFile(dir.path() + "\\missing\\x.txt", "x"));
  for (const std::string& bad : {std::string(), std::string("\xff.txt"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(platform::writeFile(bad, "x"));
    EXPECT_FALSE(platform::readFile(bad));
    EXPECT_FALSE(platform::fileExists(bad));
    EXPECT_FALSE(platform::removeFile(bad));
    EXPECT_FALSE(platform::makeDirs(bad));
  }
}

// ---- environment ------------------------------------------------------------------------------------------

TEST(WinEnvironment, VariablesAndTheConfigurationFolder) {
  {
    EnvOverride v("TESSARY_TEST_VALUE", "C:\\Usuários\\Ação ☃");
    EXPECT_EQ(platform::getEnv("TESSARY_TEST_VALUE"), "C:\\Usuários\\Ação ☃");
    EXPECT_EQ(platform::getEnv("tessary_test_value"), "C:\\Usuários\\Ação ☃");  // names ignore case
  }
  EXPECT_EQ(platform::getEnv("TESSARY_TEST_VALUE"), "");
  EXPECT_EQ(platform::getEnv(""), "");
  {
    EnvOverride v("TESSARY_TEST_LONG", std::string(5000, 'v'));
    EXPECT_EQ(platform::getEnv("TESSARY_TEST_LONG"), std::string(5000, 'v'));
  }

  EXPECT_EQ(platform::pathSeparator(), '\\');
  {
    EnvOverride appData("APPDATA", "D:\\Perfis\\José\\AppData\\Roaming");
    EXPECT_EQ(platform::userConfigDir(), "D:\\Perfis\\José\\AppData\\Roaming");
  }
  {
    EnvOverride appData("AppData", "");
    EXPECT_EQ(platform::userConfigDir(), "");
  }
  {
    EnvOverride appData("AppData", std::nullopt);
    EXPECT_EQ(platform::userConfigDir(), "");
  }
}

// The forwarding page's file: in the user's temporary folder, readable by the user alone (and the system
// account, which Wine, where these tests run, lists beside the user; a plain file of the same folder is
// open to Everyone there), and never an existing file.
TEST(WinFiles, PrivateFileGrantsTheUserAlone) {
  auto f = platform::writePrivateFile("tessary-test-private.html", "<p>secret</p>");
  ASSERT_TRUE(f);
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(f->path, narrow(std::wstring(tmp, n)) + "tessary-test-private.html");
  EXPECT_EQ(f->folder, "");
  EXPECT_EQ(platform::readFile(f->path), "<p>secret</p>");

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char info[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &size));
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(W(f->path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);  // a null list would grant everyone everything
  bool userGranted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    bool isUser = EqualSid(sid, user);
    userGranted = userGranted || isUser;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    EXPECT_TRUE(isUser || EqualSid(sid, systemSid)) << "granted to " << narrow(text ? text : L"?");
    LocalFree(text);
  }
  EXPECT_TRUE(userGranted);
  LocalFree(sd);

  // A file of that name already there stays as it was.
  EXPECT_FALSE(platform::writePrivateFile("tessary-test-private.html", "other"));
  EXPECT_EQ(platform::readFile(f->path), "<p>secret</p>");
  EXPECT_FALSE(platform::writePrivateFile("..\\escape.html", "x"));

  EXPECT_TRUE(platform::removePrivateFile(*f));
  EXPECT_FALSE(platform::fileExists(f->path));
  EXPECT_TRUE(platform::removePrivateFile(*f));
}

// ---- protection --------------------------------------------------------------------------------------------

TEST(WinProtect, RoundTripsAndRefusesWhatItDidNotMake) {
  const std::vector<std::string> plains = {"eyJhbGciOiJIUzI1NiJ9.token-de-teste", "x", kBinary,
                                           std::string(100000, 'k')};
  for (const auto& plain : plains) {
    auto blob = platform::protect(plain);
    ASSERT_TRUE(blob);
    EXPECT_NE(*blob, plain);
    if (plain.size() > 4) {
      EXPECT_EQ(blob->find(plain), std::string::npos) << "plain text inside the blob";
    }
    EXPECT_EQ(platform::unprotect(*blob), plain);
  }
  for (const std::string& notABlob : {std::string(), std::string("not a blob"), std::string(64, '\0'),
                                      std::string(300, '\x5a')})
    EXPECT_FALSE(platform::unprotect(notABlob)) << testing::PrintToString(notABlob.substr(0, 16));
}

// ---- randomness --------------------------------------------------------------------------------------------

TEST(WinRandom, FillsEveryByte) {
  EXPECT_TRUE(platform::secureRandom(nullptr, 0));
  std::string a(1u << 20, '\0'), b(1u << 20, '\0');
  ASSERT_TRUE(platform::secureRandom(a.data(), a.size()));
  ASSERT_TRUE(platform::secureRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every byte value turns up in a megabyte, and the tail is written too.
  std::set<unsigned char> seen(a.begin(), a.end());
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_NE(a.substr(a.size() - 64), std::string(64, '\0'));
}

// ---- content types -----------------------------------------------------------------------------------------

namespace {

// A key of the class root, removed again when the object goes away. (Windows would store a new key of a
// normal user's under HKCU\Software\Classes; Wine keeps the class root in the machine's part only and
// merges nothing from the user's, so the test writes the class root itself.)
class ClassesKey {
 public:
  ClassesKey(const std::wstring& name, const std::optional<std::wstring>& contentType) : name_(name) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (contentType)
      RegSetValueExW(k, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(contentType->c_str()),
                     static_cast<DWORD>((contentType->size() + 1) * sizeof(wchar_t)));
    else
      RegSetValueExW(k, L"PerceivedType", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"text"), 10);
    RegCloseKey(k);
  }
  ~ClassesKey() { RegDeleteTreeW(HKEY_CLASSES_ROOT, name_.c_str()); }

 private:
  std::wstring name_;
};

std::optional<std::string> registered(const std::string& ext) {
  for (auto& [e, type] : platform::registeredContentTypes())
    if (e == ext) return type;
  return std::nullopt;
}

}  // namespace

TEST(WinContentTypes, TheRegistrysContentTypeValues) {
  // Names of this process's own, so that parallel runs in one prefix do not meet.
  std::string tag = std::to_string(GetCurrentProcessId());
  ClassesKey plain(L".tessarya" + W(tag), L"application/x-tessary-" + W(tag));
  ClassesKey upper(L".TessaryB" + W(tag), L"Text/Plain");
  ClassesKey withCharset(L".tessaryc" + W(tag), L"text/csv; charset=windows-1252");
  ClassesKey noValue(L".tessaryd" + W(tag), std::nullopt);
  ClassesKey empty(L".tessarye" + W(tag), L"");
  ClassesKey notAnExtension(L"tessaryf" + W(tag), L"application/x-never");

  EXPECT_EQ(registered(".tessarya" + tag), "application/x-tessary-" + tag);
  // As registered, under the extension in lower case (the registry ignores the case of key names).
  EXPECT_EQ(registered(".tessaryb" + tag), "Text/Plain");
  EXPECT_EQ(registered(".tessaryc" + tag), "text/csv; charset=windows-1252");
  EXPECT_FALSE(registered(".tessaryd" + tag));
  EXPECT_FALSE(registered(".tessarye" + tag));
  EXPECT_FALSE(registered("tessaryf" + tag));
  EXPECT_FALSE(registered(".tessaryf" + tag));
}

// ---- desktop ----------------------------------------------------------------------------------------------

TEST(WinDesktop, AQuestionWithAZeroCharacterIsNeverShown) {
  // It would be cut short at the zero; no box appears at all (the box itself is driven on a virtual
  // display by message_box_test.sh).
  EXPECT_EQ(platform::askYesNo("Tessary", std::string("A versão\0 escondida", 20)), platform::Answer::Unavailable);
  EXPECT_EQ(platform::askYesNo(std::string("Tess\0ary", 8), "texto"), platform::Answer::Unavailable);
}
