#pragma once
// The demo organisation of --demo: technicians with and without an authenticator, an invite, a dozen
// machines, and simulated agents for a few of them. Passwords, keys and authenticator secrets are new on
// every start and printed for the person who started the relay; nothing secret is built in.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay/seed.h"

namespace relay {

struct DemoLogin {
  std::string email, password, name;
  std::string totpSecret;  // empty: no authenticator yet
  bool canSkipSetup = false;
};

struct DemoAgent {
  std::string id, password, name, version;
  bool installed = true;
  int width = 1280, height = 720;
  std::string platform;
  int monitors = 1;
  std::vector<std::string> caps;
  std::string approval = "auto";
  std::string deviceKey;
};

struct Demo {
  Seed seed;
  std::string orgName;
  std::string agentKey;
  std::string inviteCode;
  std::vector<DemoLogin> logins;
  std::vector<DemoAgent> agents;
};

Demo makeDemo(std::int64_t nowUnix);

// The configuration file that tessary-agent-sim reads with --config.
std::string agentConfigJson(const Demo& demo, const std::string& relayUrl, const std::string& accessKey);

// What to print for the person who started the demo. `agentProblem` is empty when the agents start;
// `devKey` is the development API's secret when that API is on, else empty.
std::string demoSummary(const Demo& demo, const std::string& agentProblem, const std::string& relayPath,
                        const std::string& devKey = {});

// "123456789012" → "123 456 789 012", as the console shows IDs.
std::string groupedId(const std::string& id);

// The folder of the running executable, from /proc/self/exe.
std::string executableDir();

// A child program that ends with the relay: stopped by stop() or the destructor, and told by the kernel to
// end if the relay dies without cleaning up.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  Status start(const std::string& program, const std::vector<std::string>& args);
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A private temporary file (mode 0600) holding `content`; removed with the object.
class PrivateFile {
 public:
  PrivateFile() = default;
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  Status write(const std::string& content);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace relay
