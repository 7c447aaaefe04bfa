// Linux: environment, files, randomness, registered content types, the listening socket, process start
// and the signals that ask the process to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "detached.h"
#include "platform/platform.h"
#include "platform/linux/spawn.h"

extern char** environ;

namespace platform {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  // The XDG rule: a relative value is invalid and is ignored.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = getEnv("HOME");
  if (home.empty()) return {};
  return home + "/.config";
}

char pathSeparator() { return '/'; }

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    if (!cur.empty() && cur != "/") {
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    pos = next;
  }
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  // mkostemp creates the file with 0600 and a name nobody else holds.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (ok && off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Without the flush a crash soon after the rename could leave the new name on empty content.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);  // makes the rename itself durable; the content is safe either way
    close(dfd);
  }
  return true;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool fileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

namespace {

// $XDG_RUNTIME_DIR when it is a folder of this user's own (not a link to one) that nobody else may enter.
std::string privateRuntimeDir() {
  std::string dir = getEnv("XDG_RUNTIME_DIR");
  if (dir.empty() || dir[0] != '/') return {};
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return {};
  return dir;
}

// A new file (never an existing one, nor one through a link) with permission bits 0600.
bool writeNewPrivate(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The umask can only take bits away from the mode that open was given; say it outright all the same.
  bool ok = fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

std::optional<PrivateFile> writePrivateFile(const std::string& name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  PrivateFile f;
  std::string dir = privateRuntimeDir();
  if (dir.empty()) {
    // No runtime folder of the user's own (a session without one, or su): a folder made for the file
    // alone, which mkdtemp creates with 0700 under a name nobody else holds.
    std::string tmp = getEnv("TMPDIR");
    if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
    std::string folder = tmp + "/tessary-XXXXXX";
    if (!mkdtemp(folder.data())) return std::nullopt;
    dir = f.folder = folder;
  }
  f.path = dir + "/" + name;
  if (!writeNewPrivate(f.path, bytes)) {
    if (!f.folder.empty()) rmdir(f.folder.c_str());
    return std::nullopt;
  }
  return f;
}

bool removePrivateFile(const PrivateFile& file) {
  bool gone = file.path.empty() || unlink(file.path.c_str()) == 0 || errno == ENOENT;
  if (gone && !file.folder.empty()) rmdir(file.folder.c_str());
  return gone;
}

bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> registeredContentTypes() {
  // /etc/mime.types: "type ext ext ..." per line, "#" starts a comment.
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) out.emplace_back("." + ext, type);
  }
  return out;
}

std::expected<void, std::error_code> prepareListenSocket(std::uintptr_t socket) {
  int on = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

namespace {

// The signals by which the system asks the host to end.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A caught signal goes through a pipe to the watch's thread: a signal handler may do little more than
// write(2).
int endPipe[2] = {-1, -1};

void onEndSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = write(endPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void watchEndRequests(std::function<void(int request)> onRequest) {
  if (endPipe[0] >= 0 || pipe2(endPipe, O_CLOEXEC) != 0) return;
  // A full pipe drops a signal rather than blocking the thread it interrupted; one byte is enough to end.
  fcntl(endPipe[1], F_SETFL, O_NONBLOCK);
  startDetached([fd = endPipe[0], onRequest = std::move(onRequest)] {
    for (;;) {
      unsigned char b;
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      onRequest(b);
    }
  });
  for (int sig : kEndSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    // Calls that the signal interrupts elsewhere in the process go on instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

void endAsRequested(int request) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(request, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, request);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(request);
  // A signal whose default is not to end (none of ours) would leave us here.
  std::_Exit(128 + request);
}

namespace linux_spawn {

pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args, bool ownSession) {
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace linux_spawn

bool startProcess(const std::string& program, const std::vector<std::string>& args, ProcessEnded ended) {
  // A browser or the desktop's opener: it outlives nothing of ours, so it gets a session of its own.
  pid_t pid = linux_spawn::spawnQuiet(program, args, true);
  if (pid < 0) return false;
  // Nobody waits for the program; it is reaped when it ends, so that it leaves no zombie behind, and
  // whoever asked learns how it ended. Without a thread the program still runs, unwatched.
  try {
    startDetached([pid, ended = std::move(ended)] {
      int st = 0;
      int rc;
      while ((rc = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (ended) ended(rc == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    });
  } catch (const std::system_error&) {
  }
  return true;
}

}  // namespace platform
