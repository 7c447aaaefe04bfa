// The token store against a real Secret Service: every keyring case starts its own session bus and
// gnome-keyring-daemon in a private home, so nothing of the developer's desktop session is read or
// changed, and the daemons go away with the test (also when it fails or the test process dies).
#include <gcrypt.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "process.h"
#include "rawhttp.h"
#include "tempdir.h"
#include "token_store.h"
#include "upstream.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kSchema = "com.tessary.Tech.TokenKey";
const char* const kKeyringPassword = "login-password-for-this-test";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned permissions(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string hexKey(unsigned char fill) {
  std::string out;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(fill + i));
    out += b;
  }
  return out;
}

// Decrypts a token file with the key from the keyring, following the file format on its own (version byte
// 1, 12-byte nonce, ciphertext, 16-byte GCM tag, the version byte as additional data).
std::optional<std::string> decryptIndependently(const std::string& blob, const std::string& keyHex) {
  if (blob.size() < 29 || blob[0] != 1 || keyHex.size() != 64) return std::nullopt;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
  gcry_check_version(nullptr);
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return std::nullopt;
  std::size_t n = blob.size() - 29;
  std::string plain(n, '\0');
  bool ok = !gcry_cipher_setkey(h, key, 32) && !gcry_cipher_setiv(h, blob.data() + 1, 12) &&
            !gcry_cipher_authenticate(h, blob.data(), 1) &&
            !gcry_cipher_decrypt(h, plain.data(), n, blob.data() + 13, n) &&
            !gcry_cipher_checktag(h, blob.data() + 13 + n, 16);
  gcry_cipher_close(h);
  if (!ok) return std::nullopt;
  return plain;
}

// Sets environment variables and the working directory for one test and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv() : cwd_(fs::current_path()) {}
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  fs::path cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A session bus of its own (without service activation, so that nothing starts behind the test's back)
// and, on request, gnome-keyring-daemon on it with a login keyring that it creates or unlocks with a
// generated password. Both run with a private home under `root`.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::string& root) : root_(root) {
    for (auto* sub : {"/home", "/run", "/data"}) fs::create_directories(root_ + sub);
    fs::permissions(root_ + "/run", fs::perms::owner_all);
    writeAll(root_ + "/password", kKeyringPassword);
    writeAll(root_ + "/bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + root_ + "/bus</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
    // setpriv ties each daemon to this test process: should the test die without its destructors,
    // the kernel ends the daemons all the same.
    bus_ = std::make_unique<testsupport::Process>(
        "setpriv", std::vector<std::string>{"--pdeathsig", "KILL", "dbus-daemon", "--config-file=" + root_ + "/bus.conf",
                                            "--nofork", "--print-address=1"},
        options());
    auto line = bus_->waitForLine("unix:path=", 20s);
    if (!line) throw std::runtime_error("dbus-daemon did not start: " + bus_->output());
    address_ = *line;
  }

  ~PrivateKeyring() {
    stopKeyring();
    bus_.reset();
  }

  const std::string& address() const { return address_; }

  // The environment of the daemons and of the command-line tools that the tests run.
  testsupport::Process::Options options() const {
    testsupport::Process::Options o;
    o.env = {{"HOME", root_ + "/home"},
             {"XDG_RUNTIME_DIR", root_ + "/run"},
             {"XDG_DATA_HOME", root_ + "/data"},
             {"XDG_CONFIG_HOME", root_ + "/home/.config"}};
    if (!address_.empty()) o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"};
    return o;
  }

  void startKeyring() {
    keyring_ = std::make_unique<testsupport::Process>(
        "sh",
        std::vector<std::string>{"-c",
                                 "exec setpriv --pdeathsig KILL gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets < \"$0\"",
                                 root_ + "/password"},
        options());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (defaultCollectionReady()) return;
      if (!keyring_->running()) break;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up: " + keyring_->output());
  }

  void stopKeyring() {
    if (!keyring_) return;
    thawKeyring();
    keyring_->kill(SIGTERM);
    if (!keyring_->wait(10s)) keyring_->kill(SIGKILL);
    keyring_.reset();
    // The name goes when the daemon's connection closes; wait for that, or a call could still reach it.
    for (int i = 0; i < 500 && nameHasOwner(); ++i) std::this_thread::sleep_for(10ms);
  }

  // A stopped daemon keeps its bus name and answers nothing: a wedged keyring.
  void freezeKeyring() {
    ::kill(keyring_->pid(), SIGSTOP);
    frozen_ = true;
  }
  void thawKeyring() {
    if (frozen_) ::kill(keyring_->pid(), SIGCONT);
    frozen_ = false;
  }

  // Runs secret-tool with the private session; `stdinFile` feeds its standard input.
  std::pair<int, std::string> secretTool(const std::vector<std::string>& args,
                                         const std::string& stdinFile = "/dev/null") const {
    std::string script = "exec secret-tool";
    for (std::size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    script += " < \"$0\"";
    std::vector<std::string> argv{"-c", script, stdinFile};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run("sh", argv, options());
  }

  std::string keyText() const {
    auto [rc, out] = secretTool({"lookup", "xdg:schema", kSchema, "purpose", "token-file"});
    return rc == 0 ? out : std::string();
  }

  void replaceKey(const std::string& hex) const {
    writeAll(root_ + "/newkey", hex);
    auto [rc, out] = secretTool({"store", "--label=replaced", "xdg:schema", kSchema, "purpose", "token-file"},
                                root_ + "/newkey");
    if (rc != 0) throw std::runtime_error("secret-tool store: " + out);
  }

  void removeKey() const {
    auto [rc, out] = secretTool({"clear", "xdg:schema", kSchema, "purpose", "token-file"});
    if (rc != 0) throw std::runtime_error("secret-tool clear: " + out);
  }

  // gnome-keyring locks without a prompt; unlocking again takes the password.
  void lockLogin() const {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", "/org/freedesktop/secrets/collection/login");
    GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                       "Lock", g_variant_new("(ao)", &objects));
    if (!r) throw std::runtime_error("the login keyring could not be locked");
    g_variant_unref(r);
  }

  // Points the default collection somewhere else: "session" is the keyring's in-memory collection,
  // always unlocked.
  void setDefaultCollection(const std::string& name) const {
    GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                       "SetAlias",
                       g_variant_new("(so)", "default", ("/org/freedesktop/secrets/collection/" + name).c_str()));
    if (!r) throw std::runtime_error("the default collection could not be changed");
    g_variant_unref(r);
  }

  // Key items in the keyring, locked ones included (the Secret Service lists those without unlocking).
  int keyItems() const {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchema);
    g_variant_builder_add(&attrs, "{ss}", "purpose", "token-file");
    GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                       "SearchItems", g_variant_new("(a{ss})", &attrs));
    if (!r) return -1;
    GVariant* unlocked = g_variant_get_child_value(r, 0);
    GVariant* locked = g_variant_get_child_value(r, 1);
    int n = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(r);
    return n;
  }

 private:
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params) const {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return r;
  }

  bool nameHasOwner() const {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", "org.freedesktop.secrets"));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  // The login keyring is open and is the default collection.
  bool defaultCollectionReady() const {
    if (!nameHasOwner()) return false;
    GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                       "ReadAlias", g_variant_new("(s)", "default"));
    if (!r) return false;
    const char* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    bool ready = std::string(path) != "/";
    g_variant_unref(r);
    return ready;
  }

  std::string root_;
  std::string address_;
  std::unique_ptr<testsupport::Process> bus_;
  std::unique_ptr<testsupport::Process> keyring_;
  bool frozen_ = false;
};

// ---- the token file's place -------------------------------------------------------------------------

TEST(TokenPath, FollowsTheUserConfigurationFolder) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* path;
  };
  const Case cases[] = {
      {"/srv/cfg", "/home/tec", "/srv/cfg/Quorvane Remote/viravev.bin"},
      {nullptr, "/home/tec", "/home/tec/.config/Quorvane Remote/viravev.bin"},
      {"", "/home/tec", "/home/tec/.config/Quorvane Remote/viravev.bin"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {"cfg", "/home/tec", "/home/tec/.config/Quorvane Remote/viravev.bin"},
      // No folder at all: the relative path, resolved against the working directory.
      {nullptr, nullptr, "Quorvane Remote/viravev.bin"},
      {"", "", "Quorvane Remote/viravev.bin"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.xdg) env.set("XDG_CONFIG_HOME", c.xdg);
    else env.unset("XDG_CONFIG_HOME");
    if (c.home) env.set("HOME", c.home);
    else env.unset("HOME");
    EXPECT_EQ(tokenPath(), c.path) << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)")
                                   << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

// ---- no keyring to be had ---------------------------------------------------------------------------

// Without a keyring the token must never reach the disk in any form; an older file is kept as it was.
TEST(TokenStoreWithoutKeyring, WritesNothingAndKeepsAnOlderFile) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("run"));
  struct Case {
    const char* what;
    std::optional<std::string> busAddress;  // nullopt: unset
  };
  const Case cases[] = {
      {"bus address pointing at nothing", "unix:path=" + dir.file("no-bus-here")},
      {"no bus address and no bus in the runtime folder", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    if (c.busAddress) env.set("DBUS_SESSION_BUS_ADDRESS", *c.busAddress);
    else env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("XDG_RUNTIME_DIR", dir.file("run"));
    env.unset("DISPLAY");
    env.set("XDG_CONFIG_HOME", dir.file("config"));

    saveToken("tok-fresh");
    EXPECT_FALSE(fs::exists(tokenPath()));

    fs::create_directories(dir.file("config/Quorvane Remote"));
    const std::string older = "an older blob from a time the keyring was there";
    writeAll(tokenPath(), older);
    saveToken("tok-new");
    EXPECT_EQ(readAll(tokenPath()), older);
    EXPECT_EQ(loadToken(), "");
    EXPECT_EQ(readAll(tokenPath()), older);
    fs::remove_all(dir.file("config"));
  }
}

// ---- a real keyring ---------------------------------------------------------------------------------

class TokenStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = std::make_unique<PrivateKeyring>(dir_.file("session"));
    keyring_->startKeyring();
    env_.set("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
    env_.set("XDG_CONFIG_HOME", dir_.file("config"));
    env_.set("HOME", dir_.file("home"));
  }

  std::string folder() const { return dir_.file("config/Quorvane Remote"); }
  std::string file() const { return folder() + "/viravev.bin"; }

  testsupport::TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(TokenStoreKeyring, RoundTripThroughAProtectedFile) {
  ASSERT_EQ(tokenPath(), file());
  EXPECT_EQ(loadToken(), "") << "first start: no file yet";

  const std::string token = "eyJ0ZWMiOiJKb8OjbyJ9.dGVjbmljbw-_~+/.0123456789==";
  saveToken(token);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(permissions(folder()), 0700u);
  EXPECT_EQ(permissions(file()), 0600u);
  std::string blob = readAll(file());
  EXPECT_EQ(blob.find("eyJ0ZWMi"), std::string::npos) << "the token is on disk in the clear";
  EXPECT_EQ(blob.size(), 1 + 12 + token.size() + 16);
  EXPECT_EQ(decryptIndependently(blob, keyring_->keyText()), token);
  EXPECT_EQ(loadToken(), token);

  // A later sign-in replaces the file under the same key; no key is minted per save.
  saveToken("second-token");
  EXPECT_EQ(loadToken(), "second-token");
  EXPECT_NE(readAll(file()), blob);
  EXPECT_EQ(keyring_->keyItems(), 1);
  // The replacement leaves nothing else behind in the folder.
  int entries = 0;
  for (auto& e : fs::directory_iterator(folder())) entries += e.path().filename() == "viravev.bin" ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

TEST_F(TokenStoreKeyring, EmptyOrDamagedFileGivesNoTokenAndStays) {
  saveToken("token-for-damage");
  const std::string good = readAll(file());
  ASSERT_EQ(good.size(), 1 + 12 + 16 + 16u);

  struct Case {
    const char* what;
    std::string bytes;
  };
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"version byte", flipped(0)},
      {"nonce", flipped(5)},
      {"ciphertext", flipped(13)},
      {"tag", flipped(good.size() - 1)},
      {"last byte cut", good.substr(0, good.size() - 1)},
      {"cut to the header", good.substr(0, 13)},
      {"one byte", good.substr(0, 1)},
      {"trailing byte added", good + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(file(), c.bytes);
    EXPECT_EQ(loadToken(), "");
    EXPECT_EQ(readAll(file()), c.bytes);
  }
  // The next sign-in replaces the damaged file.
  saveToken("after-damage");
  EXPECT_EQ(loadToken(), "after-damage");

  // A token that an older version stored although no header could carry it is no sign-in.
  for (std::string unfit : {"line\r\nbreak", "t\xC3\xA9" "cnico", "a b"}) {
    saveToken(unfit);
    EXPECT_EQ(loadToken(), "") << unfit;
  }
}

TEST_F(TokenStoreKeyring, FileUnderAnotherKeyGivesNoTokenUntilTheNextSave) {
  saveToken("token-under-first-key");
  const std::string first = readAll(file());

  // Another user's file, as far as this keyring can tell: the key item now holds a different key.
  keyring_->replaceKey(hexKey(0x40));
  ASSERT_EQ(keyring_->keyItems(), 1);
  EXPECT_EQ(loadToken(), "");
  EXPECT_EQ(readAll(file()), first);
  saveToken("token-under-second-key");
  EXPECT_EQ(loadToken(), "token-under-second-key");
  EXPECT_EQ(decryptIndependently(readAll(file()), hexKey(0x40)), "token-under-second-key");

  // The key item is gone altogether: loading must not mint a key; the next save does.
  const std::string second = readAll(file());
  keyring_->removeKey();
  EXPECT_EQ(loadToken(), "");
  EXPECT_EQ(readAll(file()), second);
  EXPECT_EQ(keyring_->keyItems(), 0);
  saveToken("token-under-fresh-key");
  EXPECT_EQ(keyring_->keyItems(), 1);
  EXPECT_EQ(loadToken(), "token-under-fresh-key");
}

TEST_F(TokenStoreKeyring, DeleteRemovesTheFileAndKeepsTheFolder) {
  saveToken("token-to-delete");
  ASSERT_TRUE(fs::exists(file()));
  deleteToken();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(folder()));
  deleteToken();
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(loadToken(), "");
}

TEST_F(TokenStoreKeyring, KeyringGoneAfterSignInKeepsTheFile) {
  saveToken("token-before-the-keyring-left");
  const std::string blob = readAll(file());

  // The bus is there, nothing on it answers as the Secret Service.
  keyring_->stopKeyring();
  saveToken("token-while-no-keyring");
  EXPECT_EQ(readAll(file()), blob);
  EXPECT_EQ(loadToken(), "");
  EXPECT_EQ(readAll(file()), blob);

  // The keyring comes back with the next session: the stored token is readable again.
  keyring_->startKeyring();
  EXPECT_EQ(loadToken(), "token-before-the-keyring-left");
}

TEST_F(TokenStoreKeyring, LockedKeyringIsNeverTakenForAMissingKey) {
  // Locked before any key exists: the default collection cannot take a new key without a prompt.
  keyring_->lockLogin();
  saveToken("token-while-locked-and-new");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(keyring_->keyItems(), 0);

  keyring_->stopKeyring();
  keyring_->startKeyring();  // unlocks the login keyring with its password
  saveToken("token-before-lock");
  const std::string blob = readAll(file());
  ASSERT_EQ(keyring_->keyItems(), 1);

  // The key is locked away while the default collection could take a new key at once: minting one
  // now would orphan the stored token.
  keyring_->lockLogin();
  keyring_->setDefaultCollection("session");
  EXPECT_EQ(loadToken(), "");
  EXPECT_EQ(readAll(file()), blob);
  saveToken("token-while-locked");
  EXPECT_EQ(readAll(file()), blob);
  EXPECT_EQ(keyring_->keyItems(), 1) << "a second key was minted while the first was locked";

  keyring_->stopKeyring();
  keyring_->startKeyring();
  EXPECT_EQ(loadToken(), "token-before-lock");
}

TEST_F(TokenStoreKeyring, WedgedKeyringDoesNotHang) {
  saveToken("token-before-wedge");
  const std::string blob = readAll(file());

  keyring_->freezeKeyring();
  // Generous bounds: the calls give up after a few seconds; these only catch a call that waits for ever.
  auto load = std::async(std::launch::async, [] { return loadToken(); });
  ASSERT_EQ(load.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(load.get(), "");
  auto save = std::async(std::launch::async, [] { saveToken("token-during-wedge"); });
  ASSERT_EQ(save.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(readAll(file()), blob);

  keyring_->thawKeyring();
  EXPECT_EQ(loadToken(), "token-before-wedge");
}

TEST_F(TokenStoreKeyring, HomeConfigAndWorkingDirectoryFallbacks) {
  env_.unset("XDG_CONFIG_HOME");
  saveToken("token-in-dot-config");
  EXPECT_TRUE(fs::exists(dir_.file("home/.config/Quorvane Remote/viravev.bin")));
  EXPECT_EQ(loadToken(), "token-in-dot-config");

  env_.unset("HOME");
  fs::create_directories(dir_.file("cwd"));
  fs::current_path(dir_.file("cwd"));
  saveToken("token-in-working-directory");
  EXPECT_TRUE(fs::exists(dir_.file("cwd/Quorvane Remote/viravev.bin")));
  EXPECT_EQ(permissions(dir_.file("cwd/Quorvane Remote/viravev.bin")), 0600u);
  EXPECT_EQ(loadToken(), "token-in-working-directory");
  deleteToken();
  EXPECT_FALSE(fs::exists(dir_.file("cwd/Quorvane Remote/viravev.bin")));
  EXPECT_TRUE(fs::exists(dir_.file("home/.config/Quorvane Remote/viravev.bin")));
}

TEST_F(TokenStoreKeyring, OverlappingCallsMintOneKeyAndLeaveAWholeFile) {
  // First sign-ins on four request tasks at once, then saves racing deletes.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([i] { saveToken("racing-token-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(keyring_->keyItems(), 1);
  std::string first = loadToken();
  EXPECT_EQ(first.rfind("racing-token-", 0), 0u) << first;

  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j) {
        if ((i + j) % 2) saveToken("round-" + std::to_string(i) + "-" + std::to_string(j));
        else deleteToken();
      }
    });
  for (auto& t : threads) t.join();
  if (fs::exists(file())) {
    EXPECT_EQ(loadToken().rfind("round-", 0), 0u);
  }
  int strays = 0;
  for (auto& e : fs::directory_iterator(folder())) strays += e.path().filename() == "viravev.bin" ? 0 : 1;
  EXPECT_EQ(strays, 0);
}

// The whole path through the real host: a sign-in stores the token, the host ends, and the next host
// starts signed in and sends the same token to the relay.
TEST_F(TokenStoreKeyring, SignInSurvivesARestartOfTheHost) {
  const std::string token = "tok-" + hexKey(0x10);
  testsupport::Upstream relay([&](testsupport::UpstreamExchange& ex) {
    const auto& r = ex.request();
    if (r.method == "POST" && r.target == "/remote/api/auth/verify")
      ex.reply(200, "{\"token\":\"" + token + "\",\"email\":\"tec@example.com\",\"org\":\"Org\"}");
    else if (r.target == "/remote/api/me" && r.header("Authorization") == "Bearer " + token)
      ex.reply(200, "{\"email\":\"tec@example.com\"}");
    else
      ex.reply(401, "{\"error\":\"unauthorized\"}");
  });

  auto options = keyring_->options();
  options.env["XDG_CONFIG_HOME"] = dir_.file("config");
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    options.unsetEnv.push_back(v);

  struct Host {
    std::unique_ptr<testsupport::Process> process;
    int port = 0;
    std::string key;
  };
  auto start = [&] {
    Host h;
    h.process = std::make_unique<testsupport::Process>(
        TESSARY_TECH_BIN,
        std::vector<std::string>{"-no-browser", "-print-url", "-relay",
                                 "ws://127.0.0.1:" + std::to_string(relay.port()) + "/remote"},
        options);
    auto line = h.process->waitForLine("JANELA http://127.0.0.1:", 20s);
    if (!line) throw std::runtime_error("the host did not start: " + h.process->output());
    auto at = line->find("127.0.0.1:") + 10;
    h.port = std::stoi(line->substr(at));
    h.key = line->substr(line->find("#k=") + 3, 48);
    return h;
  };
  auto call = [](const Host& h, const std::string& method, const std::string& path, const std::string& body = {}) {
    return testsupport::rawRequest(
        h.port, testsupport::buildRequest(method, path, h.port,
                                          {{"X-Local-Key", h.key}, {"Content-Type", "application/json"}}, body));
  };
  auto signedIn = [&](const Host& h) {
    auto r = call(h, "GET", "/local/config");
    if (!r || r->status != 200) throw std::runtime_error("GET /local/config failed");
    return r->body.find("\"signedIn\":true") != std::string::npos;
  };

  {
    Host first = start();
    EXPECT_FALSE(signedIn(first));
    auto verify = call(first, "POST", "/api/auth/verify", "{\"code\":\"123456\"}");
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->status, 200);
    EXPECT_TRUE(signedIn(first));
    auto exit = call(first, "POST", "/local/exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(first.process->wait(20s), 0);
  }
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(readAll(file()).find(token), std::string::npos);

  Host second = start();
  EXPECT_TRUE(signedIn(second));
  auto me = call(second, "GET", "/api/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(relay.requests().back().header("Authorization"), "Bearer " + token);
  call(second, "POST", "/local/exit");
  EXPECT_EQ(second.process->wait(20s), 0);
}

}  // namespace
