#include "relay/demo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/secrets.h"
#include "relay/totp.h"

namespace relay {

using nlohmann::json;

namespace {

std::string utcAt(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

struct DemoMachine {
  const char* id;
  const char* name;
  const char* version;
  bool installed;
  int daysAgo;  // < 0: never accessed
  int lastBy;   // index into the demo technicians
  const char* platform;  // non-empty: a simulated agent keeps it online
  int monitors;
};

constexpr DemoMachine kMachines[] = {
    {"482193650017", "Recepção", "3.1.0", true, 0, 0, "windows", 1},
    {"715028394461", "Financeiro 01", "3.1.0", true, 1, 1, "windows", 2},
    {"236904178552", "Notebook Marina", "3.0.4", false, 3, 0, "darwin", 1},
    {"903417265308", "Laboratório", "3.1.0", true, 6, 2, "linux", 1},
    {"561280937714", "Diretoria", "3.1.0", true, 2, 0, "", 1},
    {"347719602285", "Caixa 2", "2.9.8", true, 12, 1, "", 1},
    {"820655413079", "Estoque", "3.0.4", true, 30, 2, "", 1},
    {"194386027731", "Sala de Reunião", "3.0.4", false, 45, 0, "", 1},
    {"658902134476", "RH", "2.9.8", true, 90, 1, "", 1},
    {"472015889360", "Servidor de Arquivos", "3.1.0", true, 7, 0, "", 1},
    {"309846571128", "", "3.0.4", false, -1, 0, "", 1},
    {"777204519863", "Atendimento 3", "2.9.8", true, -1, 0, "", 1},
};

// Columns line up by characters on screen, not bytes ("Recepção").
std::size_t displayWidth(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string platformName(const std::string& platform) {
  if (platform == "windows") return "Windows";
  if (platform == "darwin") return "macOS";
  if (platform == "linux") return "Linux";
  return platform;
}

// "A", "A e B", "A, B e C".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " e " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string groupedId(const std::string& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i && i % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

Demo makeDemo(std::int64_t now) {
  Demo d;
  d.orgName = "Empresa Demo";
  d.agentKey = randomHex(24);
  d.inviteCode = "CONVITE-" + randomPassword(8);
  d.logins = {
      {"ana@demo.tessary.test", randomPassword(12), "Ana Souza", totp::newSecret(), false},
      {"bruno@demo.tessary.test", randomPassword(12), "Bruno Lima", "", true},
      {"carla@demo.tessary.test", randomPassword(12), "Carla Dias", "", false},
  };
  SeedOrg org;
  org.name = d.orgName;
  org.agentKey = d.agentKey;
  for (auto& l : d.logins) {
    SeedTechnician t;
    t.email = l.email;
    t.password = l.password;
    t.name = l.name;
    if (!l.totpSecret.empty()) t.totpSecret = l.totpSecret;
    t.canSkipSetup = l.canSkipSetup;
    org.technicians.push_back(t);
  }
  org.invites.push_back(SeedInvite{d.inviteCode, std::nullopt, "", false});
  for (auto& m : kMachines) {
    MachinePatch p;
    p.id = m.id;
    p.name = m.name;
    p.version = m.version;
    p.installed = m.installed;
    p.lastAccess = m.daysAgo < 0 ? "" : utcAt(now - m.daysAgo * 86400 - 3600 * (1 + m.daysAgo % 7));
    p.lastBy = m.daysAgo < 0 ? "" : d.logins[static_cast<std::size_t>(m.lastBy)].name;
    p.online = false;
    org.machines.push_back(p);
    if (*m.platform) {
      DemoAgent a;
      a.id = m.id;
      a.password = randomDigits(8);
      a.name = m.name;
      a.version = m.version;
      a.installed = m.installed;
      a.platform = m.platform;
      a.monitors = m.monitors;
      a.caps = {"file", "clipboard", "download", "monitors", "chat"};
      a.deviceKey = randomHex(16);
      d.agents.push_back(a);
    }
  }
  d.seed.orgs.push_back(std::move(org));
  return d;
}

std::string agentConfigJson(const Demo& demo, const std::string& relayUrl, const std::string& accessKey) {
  json agents = json::array();
  for (auto& a : demo.agents)
    agents.push_back(json{{"id", a.id},
                          {"password", a.password},
                          {"name", a.name},
                          {"version", a.version},
                          {"installed", a.installed},
                          {"width", a.width},
                          {"height", a.height},
                          {"platform", a.platform},
                          {"monitors", a.monitors},
                          {"caps", a.caps},
                          {"approval", a.approval},
                          {"deviceKey", a.deviceKey}});
  json cfg{{"relay", relayUrl}, {"accessKey", accessKey}, {"org", demo.agentKey}, {"agents", agents}};
  return cfg.dump(2) + "\n";
}

std::string demoSummary(const Demo& demo, const std::string& agentProblem, const std::string& relayPath) {
  std::ostringstream out;
  out << "Demonstração pronta: organização \"" << demo.orgName << "\" com " << demo.seed.orgs[0].machines.size()
      << " computadores.\n";
  out << "Entrar no console (senhas novas a cada início):\n";
  for (auto& l : demo.logins) {
    out << "  " << l.email << "  senha " << l.password << "  — ";
    if (!l.totpSecret.empty())
      out << "autenticador já configurado, segredo " << l.totpSecret << "\n      (código atual: " << relayPath
          << " --totp " << l.totpSecret << ")\n";
    else if (l.canSkipSetup)
      out << "sem autenticador; pode pular a configuração\n";
    else
      out << "sem autenticador; configura com o QR code ao entrar\n";
  }
  out << "  Primeiro acesso por convite: código " << demo.inviteCode << " (qualquer e-mail, senha de 10+ caracteres)\n";
  if (!agentProblem.empty()) {
    out << "Computadores simulados: nenhum foi iniciado (" << agentProblem << ").\n";
  } else {
    // Each with what it shows, so that a newcomer knows where to try the monitor switch and the shortcuts
    // that only a Windows computer takes (the Windows key, Ctrl in place of Cmd).
    std::size_t nameWidth = 0;
    for (auto& a : demo.agents) nameWidth = std::max(nameWidth, displayWidth(a.name));
    std::vector<std::string> multiMonitor, windows;
    out << "Computadores online (simulados): ID e senha da sessão\n";
    for (auto& a : demo.agents) {
      out << "  " << groupedId(a.id) << "  senha " << a.password << "  " << a.name
          << std::string(nameWidth - displayWidth(a.name) + 2, ' ') << platformName(a.platform) << ", "
          << a.monitors << (a.monitors == 1 ? " monitor" : " monitores") << "\n";
      if (a.monitors > 1) multiMonitor.push_back(a.name);
      if (a.platform == "windows") windows.push_back(a.name);
    }
    if (!multiMonitor.empty()) out << "  Troca de monitor: " << joinNames(multiMonitor) << ".\n";
    if (!windows.empty()) out << "  Atalhos do Windows (menu Teclas): " << joinNames(windows) << ".\n";
  }
  return out.str();
}

std::string executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

ChildProcess::~ChildProcess() { stop(); }

Status ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
  if (access(program.c_str(), X_OK) != 0) return Status::failure(program + ": " + std::strerror(errno));
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Status::failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the relay died before the line above took effect
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  return ok();
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

Status PrivateFile::write(const std::string& content) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/tessary-agents-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created with mode 0600
  if (fd < 0) return Status::failure(tmpl + ": " + std::strerror(errno));
  path_ = name.data();
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      return Status::failure(path_ + ": " + std::strerror(err));
    }
    off += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok();
}

}  // namespace relay
