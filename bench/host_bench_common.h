#pragma once
// Helpers of the host benchmarks: where the programs are, a private nginx on a free loopback port, wrk and
// its figures, and resident memory of a process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/server.h"
#include "process.h"
#include "rawhttp.h"
#include "tempdir.h"

namespace hostbench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool smoke() {
  const char* v = std::getenv("BENCH_SMOKE");
  return v && std::string(v) == "1";
}

// The benchmark sits in <build>/bench; the host is built beside it.
inline fs::path hostBinary() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "host" / "tessary-tech";
}

inline std::optional<std::string> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A port that was free a moment ago.
inline int freePort() {
  auto l = http::Listener::open("127.0.0.1:0");
  return l ? (*l)->port() : 0;
}

// Resident memory in KiB, from /proc; 0 when the process is gone.
inline long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// nginx with a configuration of its own, in one process (no master, no workers), serving `root` on a free
// loopback port; never the system's service.
class Nginx {
 public:
  explicit Nginx(const std::string& root) {
    auto bin = findProgram("nginx");
    if (!bin) return;
    port_ = freePort();
    std::string d = dir_.path();
    fs::create_directories(d + "/tmp");
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/tmp/scgi;\n"
        << "  types { text/html html; text/javascript js; text/css css; image/png png; }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n"
        << "    add_header Cache-Control no-store;\n  }\n}\n";
    proc_ = std::make_unique<testsupport::Process>(
        *bin, std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!testsupport::waitForPort(port_, 10s)) {
      std::fprintf(stderr, "nginx did not start:\n%s\n", proc_->output().c_str());
      proc_.reset();
    }
  }
  bool running() const { return proc_ != nullptr; }
  int port() const { return port_; }
  int pid() const { return proc_ ? proc_->pid() : 0; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

struct WrkFigures {
  double rps = 0, avgMs = 0, p50Ms = 0, p99Ms = 0;
  long errors = 0;
};

inline double toMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  return v;
}

inline std::optional<WrkFigures> runWrk(const std::string& url, int threads, int connections, int seconds) {
  auto wrk = findProgram("wrk");
  if (!wrk) return std::nullopt;
  auto [status, out] = testsupport::run(*wrk,
                                        {"-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                         "-d" + std::to_string(seconds) + "s", "--latency", url},
                                        {}, std::chrono::seconds(seconds + 30));
  std::smatch m;
  if (status != 0 || !std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk failed (%d):\n%s\n", status, out.c_str());
    return std::nullopt;
  }
  WrkFigures f;
  f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s)\s)"))) f.avgMs = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) f.p50Ms = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) f.p99Ms = toMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) f.errors += std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  return f;
}

}  // namespace hostbench
