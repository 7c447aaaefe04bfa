// tessary-release, run as the publisher runs it: key pair, signed manifest, check; and a manifest it made
// must be offered by a host of the same build.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "build_settings.h"
#include "platform/platform.h"
#include "process.h"
#include "tempdir.h"
#include "update/base64.h"
#include "update/ed25519.h"
#include "update/manifest.h"
#include "offer_outcome.h"
#include "update/offer.h"
#include "upstream.h"

namespace {

#ifdef TESSARY_RELEASE_BIN
const char* kTool = TESSARY_RELEASE_BIN;
#else
const char* kTool = nullptr;  // a build of the host alone has no release tool
#endif

// A file that cannot be read comes back as the text "<missing>", so a failed read shows up in the
// comparison that uses it instead of dereferencing an empty optional.
std::string slurp(const std::string& path) { return platform::readFile(path).value_or("<missing>"); }

// Binary mode keeps the bytes and line breaks exactly as given, which the size and digest checks
// depend on. Existing content is replaced. The temporary stream closes at the end of the
// statement, so the bytes are written before the tool is started.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// googletest builds a new fixture object for each test, so every test starts with its own
// directory and no keys. SetUp only fills in the paths; a test that needs the files calls keygen()
// first.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so tool() is not
    // reached with a null kTool.
    if (!kTool) GTEST_SKIP() << "tessary-release is not part of this build";
    priv = dir.file("update.key");
    pub = dir.file("update-public-key.txt");
  }
  std::pair<int, std::string> tool(const std::vector<std::string>& args) { return testsupport::run(kTool, args); }
  // ASSERT_EQ needs a function that returns void, and on failure it leaves this helper, not the
  // test that called it.
  void keygen() {
    auto [status, out] = tool({"keygen", priv, pub});
    ASSERT_EQ(status, 0) << out;
  }

  testsupport::TempDir dir;
  std::string priv, pub;
};

TEST_F(ReleaseTool, KeygenMakesAMatchingPairInTheHostsFormat) {
  keygen();
  struct stat st{};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key must be readable by its owner only";

  std::string pubText = slurp(pub);
  // 32 key bytes make 44 base64 characters: ten full groups give 40, the last two bytes give 4
  // including one "=". The line break is the 45th.
  ASSERT_EQ(pubText.size(), 45u) << pubText;
  EXPECT_EQ(pubText.back(), '\n');
  auto pubRaw = update::base64Decode(pubText.substr(0, 44));
  ASSERT_TRUE(pubRaw.has_value());
  ASSERT_EQ(pubRaw->size(), 32u);

  std::string privText = slurp(priv);
  auto nl = privText.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(privText.substr(0, nl), "tessary-release Ed25519 private key");
  // The seed is the 44 characters right after the heading line. Deriving the public key from it
  // proves that the two files belong together, which checking each format alone would not.
  auto seed = update::base64Decode(privText.substr(nl + 1, 44));
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(update::ed25519::publicKeyFromSeed(*seed), *pubRaw);

  // A second pair is a different pair.
  testsupport::TempDir other;
  // A separate directory is needed because keygen refuses paths that already exist.
  ASSERT_EQ(tool({"keygen", other.file("k"), other.file("k.pub")}).first, 0);
  EXPECT_NE(slurp(other.file("k.pub")), pubText);
}

TEST_F(ReleaseTool, KeygenNeverReplacesAKey) {
  keygen();
  std::string privBefore = slurp(priv), pubBefore = slurp(pub);
  auto [status, out] = tool({"keygen", priv, pub});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("already exists"), std::string::npos) << out;
  // Only the public half exists: the private key file is not created either.
  std::string lonePub = dir.file("lone.pub");
  put(lonePub, "x\n");
  // One existing file of the two is enough for a refusal, and it has to come before anything is
  // written; otherwise a private key without its public half would be left behind.
  EXPECT_EQ(tool({"keygen", dir.file("lone.key"), lonePub}).first, 1);
  EXPECT_FALSE(platform::fileExists(dir.file("lone.key")));
  EXPECT_EQ(slurp(priv), privBefore);
  EXPECT_EQ(slurp(pub), pubBefore);
}

TEST_F(ReleaseTool, SignedManifestCarriesTheInstallersSizeAndDigest) {
  keygen();
  std::string installer = dir.file("Tessary-Viravev.exe");
  put(installer, "abc");
  std::string url = std::string(settings::downloadBase) + "/download/Tessary-Viravev.exe";
  std::string out = dir.file("Tessary-Viravev.json");
  auto [status, log] = tool({"sign", priv, "0.9.0", installer, url, out});
  ASSERT_EQ(status, 0) << log;

  auto m = update::decodeManifest(slurp(out));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "0.9.0");
  // put() adds no line break, so "abc" is exactly three bytes.
  EXPECT_EQ(m->size, 3);
  // SHA-256 of "abc", FIPS 180-2 appendix B.1.
  EXPECT_EQ(m->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(m->url, url);
  std::string key = slurp(pub);
  // The file ends in a line break; verify gets the bare 44 characters.
  key.pop_back();
  EXPECT_TRUE(m->verify(key));

  // Without an output file the manifest goes to standard output, signed the same way (Ed25519 is
  // deterministic).
  auto [status2, printed] = tool({"sign", priv, "0.9.0", installer, url});
  ASSERT_EQ(status2, 0);
  EXPECT_EQ(printed, slurp(out));
}

// A build service hands the key over in an environment variable: the same signature as from the file,
// and a refusal that names the variable but shows nothing of what it holds.
TEST_F(ReleaseTool, SignsWithTheKeyFromAnEnvironmentVariable) {
  keygen();
  std::string installer = dir.file("Tessary-Viravev.exe");
  put(installer, "installer bytes");
  const std::string url = "https://example.com/download/Tessary-Viravev.exe";
  auto [fileStatus, fromFile] = tool({"sign", priv, "0.9.0", installer, url});
  ASSERT_EQ(fileStatus, 0) << fromFile;

  std::string keyText = slurp(priv);
  testsupport::Process::Options withKey;
  // Dropping the last character removes the final line break but keeps the heading line, so the
  // tool has to accept a key that ends right after the base64 text.
  withKey.env["TESSARY_TEST_SIGNING_KEY"] = keyText.substr(0, keyText.size() - 1);  // as $(cat key) gives it
  auto [envStatus, fromEnv] =
      testsupport::run(kTool, {"sign", "env:TESSARY_TEST_SIGNING_KEY", "0.9.0", installer, url}, withKey);
  ASSERT_EQ(envStatus, 0) << fromEnv;
  EXPECT_EQ(fromEnv, fromFile);

  std::string seedLine = keyText.substr(keyText.find('\n') + 1, 44);
  testsupport::Process::Options broken;
  broken.env["TESSARY_TEST_SIGNING_KEY"] = seedLine;  // the key line without its first line
  // The variable is removed from the child's environment, so a value inherited from the machine
  // running the tests cannot change the unset case.
  broken.unsetEnv = {"TESSARY_TEST_NO_KEY"};
  // Three ways to fail: a variable with a malformed key, a variable that is not set, and an empty
  // variable name.
  for (const char* source : {"env:TESSARY_TEST_SIGNING_KEY", "env:TESSARY_TEST_NO_KEY", "env:"}) {
    SCOPED_TRACE(source);
    auto [status, out] = testsupport::run(kTool, {"sign", source, "0.9.0", installer, url}, broken);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.find(seedLine), std::string::npos) << "the key was shown";
    EXPECT_EQ(out.find("\"sig\""), std::string::npos) << out;
  }
}

TEST_F(ReleaseTool, VerifyChecksSignatureKeyAndInstaller) {
  keygen();
  std::string installer = dir.file("setup.exe");
  put(installer, std::string(100000, 'z'));
  std::string manifest = dir.file("m.json");
  ASSERT_EQ(tool({"sign", priv, "1.2.3", installer, "https://example.com/download/setup.exe", manifest}).first, 0);

  auto [ok, okOut] = tool({"verify", pub, manifest, installer});
  EXPECT_EQ(ok, 0) << okOut;
  EXPECT_NE(okOut.find("1.2.3"), std::string::npos) << okOut;

  std::string tampered = dir.file("tampered.json");
  std::string text = slurp(manifest);
  // The replacement has the same length and leaves the JSON well formed, so what no longer matches
  // is the signature over the version.
  text.replace(text.find("1.2.3"), 5, "1.2.4");
  put(tampered, text);
  EXPECT_EQ(tool({"verify", pub, tampered}).first, 1);

  std::string otherInstaller = dir.file("other.exe");
  put(otherInstaller, std::string(100000, 'y'));  // same size, other bytes
  // The size still matches at 100000 bytes, so only the digest can tell the files apart, and the
  // message must name it.
  auto [digest, digestOut] = tool({"verify", pub, manifest, otherInstaller});
  EXPECT_EQ(digest, 1);
  EXPECT_NE(digestOut.find("SHA-256"), std::string::npos) << digestOut;
  put(otherInstaller, "short");
  EXPECT_EQ(tool({"verify", pub, manifest, otherInstaller}).first, 1);

  testsupport::TempDir other;
  ASSERT_EQ(tool({"keygen", other.file("k"), other.file("k.pub")}).first, 0);
  // The manifest is intact here; the refusal comes from checking it against a key that did not
  // sign it.
  EXPECT_EQ(tool({"verify", other.file("k.pub"), manifest}).first, 1);
}

TEST_F(ReleaseTool, RefusesBadInputAndKeepsTheOldManifest) {
  keygen();
  std::string installer = dir.file("setup.exe");
  put(installer, "installer");
  std::string manifest = dir.file("m.json");
  // This text stands for an earlier release. Each case compares it afterwards, so a refused sign
  // must not truncate or replace its output file.
  put(manifest, "previous manifest\n");
  std::string badKey = dir.file("bad.key");
  put(badKey, "not a key\n");
  const std::string url = "https://example.com/download/setup.exe";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a command line that is wrong in itself: command, argument count, version or
  // url. Status 1 is for well-formed arguments whose files are missing or unsuitable. The last
  // case uses the old manifest text as its invalid input.
  const Case cases[] = {
      {"no command", {}, 2},
      {"unknown command", {"publish"}, 2},
      {"sign without enough arguments", {"sign", priv, "1.0"}, 2},
      {"pre-release version", {"sign", priv, "0.9-beta", installer, url, manifest}, 2},
      {"version with a leading v", {"sign", priv, "v1.0", installer, url, manifest}, 2},
      {"version with an empty part", {"sign", priv, "1..0", installer, url, manifest}, 2},
      {"url with a line break", {"sign", priv, "1.0", installer, url + "\nx", manifest}, 2},
      {"missing installer", {"sign", priv, "1.0", dir.file("nothing.exe"), url, manifest}, 1},
      {"installer is a folder", {"sign", priv, "1.0", dir.path(), url, manifest}, 1},
      {"not a private key", {"sign", badKey, "1.0", installer, url, manifest}, 1},
      {"public key given as private key", {"sign", pub, "1.0", installer, url, manifest}, 1},
      {"verify with a private key", {"verify", priv, manifest}, 1},
      {"verify a file that is no manifest", {"verify", pub, manifest}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = tool(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_FALSE(out.empty()) << "a refusal says why";
    EXPECT_EQ(slurp(manifest), "previous manifest\n");
  }
}

TEST_F(ReleaseTool, HostOffersWhatTheToolSigned) {
  // Proxy settings inherited from the environment could divert the request away from the local
  // server. The change applies to the whole test process.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  keygen();
  testsupport::Upstream server;
  std::string installer = dir.file("Tessary-Viravev.exe");
  put(installer, std::string(4096, '\x7f'));
  std::string manifest = dir.file("Tessary-Viravev.json");
  std::string url = server.url() + "/download/Tessary-Viravev.exe";
  ASSERT_EQ(tool({"sign", priv, "0.9.0", installer, url, manifest}).first, 0);
  std::string body = slurp(manifest);
  // The script holds its own copy of the body. Every target other than the manifest gets a 404,
  // the installer included, so the offer has to succeed without downloading it.
  server.setScript([body](testsupport::UpstreamExchange& ex) {
    if (ex.request().target == "/download/Tessary-Viravev.json")
      ex.reply(200, body);
    else
      ex.reply(404, "");
  });

  auto c = update::buildOfferConfig();
  // The signed url was built from the same server address, so manifest and installer share the
  // base that the host is configured with.
  c.downloadBase = server.url();
  c.fetchLimit = std::chrono::seconds(10);  // room for a busy machine; the limit is tested elsewhere
  c.httpsOnly = false;
  // Taking 44 characters leaves out the line break, and the round trip through base64 gives the
  // configured key in the encoder's own form.
  c.publicKey = update::base64Encode(*update::base64Decode(slurp(pub).substr(0, 44)));
  std::vector<std::string> prompts, opened;
  // The callbacks replace the real dialog and opener and record their calls. They capture the
  // vectors by reference, so both must outlive offerWith.
  c.ask = [&](const std::string&, const std::string& text) {
    prompts.push_back(text);
    return platform::Answer::Yes;
  };
  c.open = [&](const std::string& u) {
    opened.push_back(u);
    return true;
  };
  // 0.9.0 is newer than the running 0.8.6, so the user is asked once, answers yes, and the signed
  // url is opened unchanged.
  EXPECT_EQ(update::offerWith(c, "Tessary-Viravev", "0.8.6"), update::Offer::Opened);
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{url});
}

}  // namespace
