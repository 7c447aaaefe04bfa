// tessary-release: the publisher's side of the update scheme. Makes the Ed25519 key pair, writes signed
// manifests for installers, and checks a manifest the way the host will.
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "gcrypt_setup.h"
#include "platform/platform.h"
#include "textutil.h"
#include "update/base64.h"
#include "update/ed25519.h"
#include "update/manifest.h"

namespace {

constexpr const char* kPrivateKeyHeader = "tessary-release Ed25519 private key";

const char* kUsage =
    "usage:\n"
    "  tessary-release keygen PRIVATE-KEY-FILE PUBLIC-KEY-FILE\n"
    "      make a new key pair; the private key file is created with mode 0600, the public key file holds\n"
    "      the line a host build carries (config/update-public-key.txt). Existing files are not replaced.\n"
    "  tessary-release sign PRIVATE-KEY VERSION INSTALLER URL [MANIFEST-FILE]\n"
    "      write the signed manifest of INSTALLER (its size and SHA-256 are computed) published at URL as\n"
    "      VERSION, to MANIFEST-FILE or to standard output. PRIVATE-KEY is the key file, or env:NAME for\n"
    "      an environment variable NAME that holds the key file's text (a file named so: ./env:NAME).\n"
    "  tessary-release verify PUBLIC-KEY-FILE MANIFEST-FILE [INSTALLER]\n"
    "      check a manifest's signature as a host does, and with INSTALLER also its size and SHA-256.\n"
    "sign and verify warn about an address that hosts would not offer: one other than <download server>/\n"
    "download/NAME.exe, where the download server is this build's, or TESSARY_DOWNLOAD_BASE when set.\n"
    "exit status: 0 done, 1 failed, 2 usage error.\n";

int usageError(const std::string& why) {
  std::cerr << "tessary-release: " << why << "\n" << kUsage;
  return 2;
}

int failure(const std::string& why) {
  std::cerr << "tessary-release: " << why << "\n";
  return 1;
}

using Status = std::expected<void, std::string>;

// Key files end with a line break, and editors may add more white space.
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string errnoText() { return std::strerror(errno); }



// Creates a new file with the given mode and writes it whole; refuses to replace an existing file.
Status writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(path + ": " + (errno == EEXIST ? std::string("already exists; not replaced") : errnoText()));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = errnoText();
      close(fd);
      unlink(path.c_str());
      return std::unexpected(path + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    std::string why = errnoText();
    unlink(path.c_str());
    return std::unexpected(path + ": " + why);
  }
  return {};
}

// Writes through a temporary file and a rename, so that a reader never sees half a manifest and a failed
// write leaves the old file as it was.
Status replaceFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  if (auto written = writeNewFile(tmp, bytes, 0644); !written) return written;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = errnoText();
    unlink(tmp.c_str());
    return std::unexpected(path + ": " + why);
  }
  return {};
}

// The key's text from its file, or from an environment variable ("env:NAME"), which is how a build service
// hands over a secret without writing it to a disk. Messages name the source, never a byte of the key.
std::expected<std::string, std::string> readPrivateKey(const std::string& path) {
  std::optional<std::string> text;
  constexpr std::string_view envPrefix = "env:";
  if (path.rfind(envPrefix, 0) == 0) {
    std::string name = path.substr(envPrefix.size());
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value || !*value) {
      return std::unexpected("the environment variable " + (name.empty() ? std::string("(no name)") : name) +
                             " holds no private key");
    }
    text = value;
    // A variable set from a file with $(cat ...) has lost its last line break.
    if (text->back() != '\n') text->push_back('\n');
  } else {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      return std::unexpected(path + ": " + errnoText());
    }
    if (st.st_mode & 077)
      std::cerr << "tessary-release: warning: " << path << " can be read by other users; chmod 600 it\n";
    text = platform::readFile(path);
    if (!text) {
      return std::unexpected(path + ": cannot be read");
    }
  }
  size_t nl = text->find('\n');
  if (nl == std::string::npos || text->substr(0, nl) != kPrivateKeyHeader) {
    return std::unexpected(path + ": not a private key of this tool (first line must be \"" + kPrivateKeyHeader + "\")");
  }
  auto seed = update::base64Decode(textutil::trim(std::string_view(*text).substr(nl + 1), kWhiteSpace));
  if (!seed || seed->size() != update::ed25519::kSeedSize) {
    return std::unexpected(path + ": the key line is not 32 bytes in base64");
  }
  return *seed;
}

std::expected<std::string, std::string> readPublicKey(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) {
    return std::unexpected(path + ": cannot be read");
  }
  std::string key(textutil::trim(*text, kWhiteSpace));
  auto raw = update::base64Decode(key);
  if (!raw || raw->size() != update::ed25519::kPublicKeySize) {
    return std::unexpected(path + ": not an Ed25519 public key (44 base64 characters for 32 bytes)");
  }
  return key;
}

struct FileDigest {
  int64_t size = 0;
  std::string sha256;  // lowercase hexadecimal
};

std::expected<FileDigest, std::string> digestFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(path + ": " + errnoText());
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(path + ": not a regular file");
  }
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) {
    close(fd);
    return std::unexpected("SHA-256 is not available");
  }
  // Installers can be large: show how far hashing has come when someone is watching.
  bool progress = isatty(2) && st.st_size > (64 << 20);
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  int shown = -1;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = errnoText();
      gcry_md_close(md);
      close(fd);
      return std::unexpected(path + ": " + why);
    }
    if (n == 0) break;
    gcry_md_write(md, buf.data(), static_cast<size_t>(n));
    total += n;
    if (progress) {
      int pct = static_cast<int>(total * 100 / st.st_size);
      if (pct != shown) {
        std::fprintf(stderr, "\rhashing %s: %3d%%", path.c_str(), pct);
        shown = pct;
      }
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  close(fd);
  const unsigned char* d = gcry_md_read(md, GCRY_MD_SHA256);
  static const char* hex = "0123456789abcdef";
  FileDigest out;
  out.size = total;
  for (int i = 0; i < 32; ++i) {
    out.sha256 += hex[d[i] >> 4];
    out.sha256 += hex[d[i] & 15];
  }
  gcry_md_close(md);
  return out;
}

// Hosts compare versions part by part as numbers and count anything else as 0, so "0.9-beta" would
// never be offered; refuse such versions here, where the publisher can still fix them.
bool plainVersion(const std::string& v) {
  if (v.empty()) return false;
  bool digitSeen = false;
  for (char c : v) {
    if (c == '.') {
      if (!digitSeen) return false;
      digitSeen = false;
    } else if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else {
      return false;
    }
  }
  return digitSeen;
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Hosts of this build offer only <download base>/download/<name>.exe. A release of hosts built with another
// download server (scripts/release.sh) names that server in TESSARY_DOWNLOAD_BASE.
void warnUnlessOfficial(const std::string& url) {
  std::string prefix = platform::getEnv("TESSARY_DOWNLOAD_BASE");
  if (prefix.empty()) prefix = settings::downloadBase;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/download/";
  bool official = url.size() > prefix.size() + 4 && url.rfind(prefix, 0) == 0 &&
                  url.compare(url.size() - 4, 4, ".exe") == 0 &&
                  url.find('/', prefix.size()) == std::string::npos;
  if (!official)
    std::cerr << "tessary-release: warning: the hosts offer only " << prefix
              << "NAME.exe; they will not offer " << url << "\n";
}

int keygen(const std::vector<std::string>& a) {
  if (a.size() != 2) return usageError("keygen takes PRIVATE-KEY-FILE PUBLIC-KEY-FILE");
  const std::string &privPath = a[0], &pubPath = a[1];
  if (privPath == pubPath) return usageError("the two key files must differ");
  std::string seed(update::ed25519::kSeedSize, '\0');
  if (!platform::secureRandom(seed.data(), seed.size())) return failure("the random source failed");
  auto pub = update::ed25519::publicKeyFromSeed(seed);
  if (!pub) return failure("could not derive the public key");
  if (platform::fileExists(pubPath)) return failure(pubPath + ": already exists; not replaced");
  if (auto written = writeNewFile(privPath, std::string(kPrivateKeyHeader) + "\n" + update::base64Encode(seed) + "\n", 0600);
      !written)
    return failure(written.error());
  if (auto written = writeNewFile(pubPath, update::base64Encode(*pub) + "\n", 0644); !written) {
    unlink(privPath.c_str());  // a private key without its public half is of no use to anyone
    return failure(written.error());
  }
  std::cout << "private key: " << privPath << " (keep it secret; never commit it)\n"
            << "public key:  " << pubPath << " " << update::base64Encode(*pub) << "\n";
  return 0;
}

int sign(const std::vector<std::string>& a) {
  if (a.size() != 4 && a.size() != 5)
    return usageError("sign takes PRIVATE-KEY VERSION INSTALLER URL [MANIFEST-FILE]");
  const std::string &keyPath = a[0], &version = a[1], &installer = a[2], &url = a[3];
  if (!plainVersion(version))
    return usageError("version must be decimal numbers separated by \".\" (for example 0.9.1), not \"" +
                      version + "\"");
  if (url.empty() || hasControl(url)) return usageError("the URL is empty or holds control characters");
  auto seed = readPrivateKey(keyPath);
  if (!seed) return failure(seed.error());
  auto digest = digestFile(installer);
  if (!digest) return failure(digest.error());

  update::Manifest m;
  m.version = version;
  m.size = digest->size;
  m.sha256 = digest->sha256;
  m.url = url;
  auto sig = update::ed25519::sign(*seed, m.signedMessage());
  auto pub = update::ed25519::publicKeyFromSeed(*seed);
  if (!sig || !pub) return failure("signing failed");
  m.sig = update::base64Encode(*sig);
  if (!m.verify(update::base64Encode(*pub))) return failure("the new signature does not verify");
  warnUnlessOfficial(url);

  std::string json = update::encodeManifest(m);
  if (json.size() > update::kManifestLimit)
    return failure("the manifest would be longer than " + std::to_string(update::kManifestLimit) +
                   " bytes, which hosts do not read");
  if (a.size() == 5) {
    if (auto written = replaceFile(a[4], json); !written) return failure(written.error());
    std::cerr << "signed " << version << " (" << digest->size << " bytes) into " << a[4] << "\n";
  } else {
    std::cout << json;
  }
  return 0;
}

int verify(const std::vector<std::string>& a) {
  if (a.size() != 2 && a.size() != 3) return usageError("verify takes PUBLIC-KEY-FILE MANIFEST-FILE [INSTALLER]");
  auto key = readPublicKey(a[0]);
  if (!key) return failure(key.error());
  auto body = platform::readFile(a[1]);
  if (!body) return failure(a[1] + ": cannot be read");
  auto m = update::decodeManifest(*body);
  if (!m) return failure(a[1] + ": " + m.error());
  if (!m->verify(*key)) return failure(a[1] + ": the signature does not hold for this key");
  if (a.size() == 3) {
    auto digest = digestFile(a[2]);
    if (!digest) return failure(digest.error());
    if (digest->size != m->size)
      return failure(a[2] + ": is " + std::to_string(digest->size) + " bytes, the manifest says " +
                     std::to_string(m->size));
    if (digest->sha256 != m->sha256) return failure(a[2] + ": its SHA-256 differs from the manifest's");
  }
  warnUnlessOfficial(m->url);
  std::cout << "valid: version " << m->version << ", " << m->size << " bytes, " << m->url << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command given");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
    std::cout << kUsage << "this build: context label \"" << settings::updateContext << "\", download server "
              << settings::downloadBase << "\n";
    return 0;
  }
  if (!startGcrypt()) return failure("libgcrypt is older than this program was built for");
  if (cmd == "keygen") return keygen(args);
  if (cmd == "sign") return sign(args);
  if (cmd == "verify") return verify(args);
  return usageError("unknown command \"" + cmd + "\"");
}
