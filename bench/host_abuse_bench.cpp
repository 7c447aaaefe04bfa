// How quickly the console's ping is answered while a local client holds connections against the host:
// 1,000 idle after a request, 200 sending their header a line a second (slowloris) and 100 with a body
// announced and stalled. The same figure on the idle host, measured first in the same run, stands beside
// it. The host runs with the 1,024 file descriptors that many systems give a process.
//
// The attacker opens again at once every connection that the host closes, so the pressure stays the same
// for the whole measurement. The stalled bodies carry the local key, so that the host really reads and
// holds them (without it they are refused at once, which costs the host less). BENCH_SMOKE=1 makes it
// short.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "host_bench_common.h"

using namespace hostbench;

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    long n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The connections of the attack, each kept open: what it sends when it opens, and, for the slow kinds,
// what it sends every second after.
class Attack {
 public:
  enum Kind { idle, slowloris, stalled };

  Attack(int port, const std::string& key) : port_(port) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    opening_[idle] = "GET /index.html HTTP/1.1\r\n" + host + "\r\n";
    opening_[slowloris] = "GET / HTTP/1.1\r\n" + host;
    opening_[stalled] = "POST /api/devices HTTP/1.1\r\n" + host + "X-Local-Key: " + key +
                        "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" +
                        std::string(32 * 1024, ' ');
  }
  ~Attack() { stop(); }

  void start(int idleCount, int slowCount, int stalledCount) {
    for (auto [kind, n] : {std::pair{idle, idleCount}, {slowloris, slowCount}, {stalled, stalledCount}})
      for (int i = 0; i < n; ++i) slots_.push_back({kind, -1});
    for (auto& s : slots_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
    slots_.clear();
  }
  long reopened() const { return reopened_; }

 private:
  struct Slot {
    Kind kind;
    int fd;
  };

  void open(Slot& s) {
    s.fd = connectLoopback(port_);
    if (s.fd >= 0 && !sendAll(s.fd, opening_[s.kind])) {
      ::close(s.fd);
      s.fd = -1;
    }
  }

  void run() {
    auto nextTrickle = std::chrono::steady_clock::now() + 1s;
    std::vector<pollfd> fds;
    char sink[16384];
    while (running_) {
      fds.clear();
      for (auto& s : slots_) fds.push_back({s.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        bool gone = s.fd < 0;
        if (!gone && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          long n = ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
          if (s.fd >= 0) ::close(s.fd);
          open(s);
          ++reopened_;
        }
      }
      if (std::chrono::steady_clock::now() >= nextTrickle) {
        nextTrickle += 1s;
        for (auto& s : slots_)
          if (s.fd >= 0 && s.kind == slowloris) ::send(s.fd, "X-Pad: 1\r\n", 10, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  int port_;
  std::string opening_[3];
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<long> reopened_{0};
};

struct Pings {
  std::vector<double> ms;
  int reconnects = 0, failures = 0;
};

// `count` pings back to back on one kept-alive connection, as the console sends them; a new connection
// when the host has closed the old one (its time counts).
Pings ping(int port, const std::string& key, int count) {
  std::string req = "POST /local/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Local-Key: " +
                    key + "\r\nContent-Length: 0\r\n\r\n";
  Pings out;
  auto conn = std::make_unique<testsupport::RawConnection>(port);
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<testsupport::RawResponse> r;
    for (int attempt = 0; attempt < 3 && !(r && r->status == 204); ++attempt) {
      if (attempt > 0 || !conn->connected()) {
        conn = std::make_unique<testsupport::RawConnection>(port);
        ++out.reconnects;
      }
      if (conn->send(req)) r = conn->read(false, 10s);
      if (!r || r->header("Connection") == "close") conn->close();
    }
    if (!r || r->status != 204) {
      ++out.failures;
      continue;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main() {
  const bool quick = smoke();
  const int pings = quick ? 300 : 5000;
  const int idleCount = 1000, slowCount = 200, stalledCount = 100;
  fs::path host = hostBinary();
  if (!fs::exists(host)) {
    std::fprintf(stderr, "host_abuse_bench: %s is missing; build the host first\n", host.c_str());
    return 1;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::max<rlim_t>(4096, std::min<rlim_t>(files.rlim_max, 65536));
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
      std::fprintf(stderr, "host_abuse_bench: needs 4,096 file descriptors for the attack\n");
      return 1;
    }
  }

  testsupport::TempDir config;
  testsupport::Process::Options opts;
  opts.env["XDG_CONFIG_HOME"] = config.path();
  // A relay that is not there: the stalled bodies never reach a handler, and nothing else calls it.
  testsupport::Process proc("prlimit", {"--nofile=1024:1024", "--", host.string(), "-no-browser", "-print-url",
                                        "-relay", "ws://127.0.0.1:9/remote"},
                            opts);
  auto line = proc.waitForLine("JANELA", 20s);
  std::smatch m;
  static const std::regex re(R"(JANELA http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{48}))");
  if (!line || !std::regex_search(*line, m, re)) {
    std::fprintf(stderr, "host_abuse_bench: the host did not start:\n%s\n", proc.output().c_str());
    return 1;
  }
  int port = std::stoi(m[1]);
  std::string key = m[2];

  ping(port, key, 50);  // warm-up
  Pings calm = ping(port, key, pings);
  long calmKiB = rssKiB(proc.pid());

  Attack attack(port, key);
  attack.start(idleCount, slowCount, stalledCount);
  std::this_thread::sleep_for(quick ? 500ms : 2s);  // the attack in full swing before measuring
  Pings hit = ping(port, key, pings);
  long hitKiB = rssKiB(proc.pid());
  long reopened = attack.reopened();
  attack.stop();

  auto row = [](const char* what, const Pings& p, long kib) {
    std::printf("  %-34s p50 %7.3f ms   p99 %7.3f ms   max %8.3f ms   (%zu pings, %d new connections, %d failed)"
                "   host RSS %ld KiB\n",
                what, median(p.ms), percentile(p.ms, 0.99),
                p.ms.empty() ? 0.0 : *std::max_element(p.ms.begin(), p.ms.end()), p.ms.size(), p.reconnects,
                p.failures, kib);
  };
  std::printf("/local/ping on one kept-alive connection, the host limited to 1,024 file descriptors%s\n",
              quick ? " (smoke run)" : "");
  row("idle host", calm, calmKiB);
  row("under attack", hit, hitKiB);
  double p99calm = percentile(calm.ms, 0.99), p99hit = percentile(hit.ms, 0.99);
  std::printf("  p99 under attack / idle: %.1fx\n", p99calm > 0 ? p99hit / p99calm : 0.0);
  std::printf("  attack: %d idle + %d slowloris + %d stalled bodies held; the host closed %ld of them during the run"
              " and each was opened again at once\n",
              idleCount, slowCount, stalledCount, reopened);
  return 0;
}
