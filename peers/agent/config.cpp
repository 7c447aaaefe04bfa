#include "agent/config.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

#include "peer_settings.h"

namespace agent {
namespace {

using nlohmann::json;

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<long long> toInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    long long v = std::stoll(s, &used, 10);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string parseApproval(const std::string& v, AgentProfile& a) {
  if (v == "auto") a.approval = Approval::automatic;
  else if (v == "delay") a.approval = Approval::delayed;
  else if (v == "refuse") a.approval = Approval::refused;
  else if (v == "never") a.approval = Approval::never;
  else if (v.rfind("delay:", 0) == 0) {
    auto ms = toInt(v.substr(6));
    if (!ms || *ms < 0) return "approval: the delay must be a number of milliseconds (delay:3000)";
    a.approval = Approval::delayed;
    a.approvalDelayMs = static_cast<int>(*ms);
  } else {
    return "approval must be auto, delay, delay:MS, refuse or never, not \"" + v + "\"";
  }
  return {};
}

std::string parseMisbehaviour(const std::vector<std::string>& items, Misbehaviour& m) {
  for (const auto& item : items) {
    std::string name = item, arg;
    if (auto eq = item.find('='); eq != std::string::npos) {
      name = item.substr(0, eq);
      arg = item.substr(eq + 1);
    }
    std::optional<std::uint64_t> n;
    if (!arg.empty()) {
      auto v = toInt(arg);
      if (!v || *v < 0) return "misbehave: \"" + item + "\" needs a message number";
      n = static_cast<std::uint64_t>(*v);
    }
    if (name == "bad-confirm") m.badConfirm = true;
    else if (name == "accept-any-tag") m.acceptAnyTag = true;
    else if (name == "not-jpeg") m.notJpeg = true;
    else if (name == "nameless-download") m.namelessDownload = true;
    else if (name == "tamper") m.tamper = n.value_or(0);
    else if (name == "reorder") m.reorder = n.value_or(0);
    else if (name == "drop") m.dropAfter = n.value_or(2);
    else
      return "misbehave: unknown \"" + name +
             "\" (bad-confirm, accept-any-tag, not-jpeg, nameless-download, tamper[=N], reorder[=N], drop[=N])";
  }
  return {};
}

template <class T>
std::string take(const json& j, const char* key, T& out) {
  if (!j.contains(key) || j[key].is_null()) return {};
  try {
    out = j[key].get<T>();
  } catch (const json::exception&) {
    return std::string("\"") + key + "\" has the wrong type";
  }
  return {};
}

std::string agentFromJson(const json& j, AgentProfile& a) {
  if (!j.is_object()) return "each agent must be an object";
  std::string err;
  auto chain = [&](std::string e) {
    if (err.empty()) err = std::move(e);
  };
  chain(take(j, "id", a.id));
  chain(take(j, "password", a.password));
  chain(take(j, "name", a.name));
  chain(take(j, "version", a.version));
  chain(take(j, "installed", a.installed));
  chain(take(j, "deviceKey", a.deviceKey));
  chain(take(j, "width", a.width));
  chain(take(j, "height", a.height));
  chain(take(j, "platform", a.platform));
  chain(take(j, "monitors", a.monitors));
  chain(take(j, "caps", a.caps));
  chain(take(j, "approvalDelay", a.approvalDelayMs));
  chain(take(j, "inflight", a.inflight));
  chain(take(j, "fps", a.fps));
  chain(take(j, "quality", a.quality));
  chain(take(j, "frameCode", a.frameCode));
  chain(take(j, "piece", a.pieceSize));
  chain(take(j, "window", a.downloadWindow));
  chain(take(j, "maxUpload", a.maxUpload));
  chain(take(j, "guessLimit", a.guessLimit));
  chain(take(j, "lockout", a.lockoutMs));
  if (!err.empty()) return "agent " + a.id + ": " + err;
  if (j.contains("approval")) {
    if (!j["approval"].is_string()) return "agent " + a.id + ": \"approval\" must be a text";
    if (auto e = parseApproval(j["approval"].get<std::string>(), a); !e.empty()) return "agent " + a.id + ": " + e;
  }
  if (j.contains("misbehave")) {
    std::vector<std::string> items;
    if (j["misbehave"].is_string()) items = splitList(j["misbehave"].get<std::string>());
    else if (j["misbehave"].is_array()) {
      for (const auto& v : j["misbehave"])
        if (v.is_string()) items.push_back(v.get<std::string>());
    }
    if (auto e = parseMisbehaviour(items, a.misbehave); !e.empty()) return "agent " + a.id + ": " + e;
  }
  return {};
}

AgentProfile defaults() {
  AgentProfile a;
  a.version = peer_settings::version;
  return a;
}

}  // namespace

std::string randomPassword() {
  if (sodium_init() < 0) return "00000000";
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08u", randombytes_uniform(100000000u));
  return buf;
}

std::string randomHexKey() {
  unsigned char b[32];
  if (sodium_init() >= 0) randombytes_buf(b, sizeof b);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return hex;
}

std::string validate(const AgentProfile& a) {
  std::string who = "agent " + (a.id.empty() ? std::string("(no id)") : a.id) + ": ";
  if (a.id.size() != 12 || !allDigits(a.id)) return who + "the computer ID must be 12 digits";
  if (!a.password.empty() && (a.password.size() != 8 || !allDigits(a.password)))
    return who + "the password must be 8 digits";
  if (a.width < 16 || a.height < 16 || a.width > 8192 || a.height > 8192)
    return who + "the screen size must lie between 16 and 8192 pixels";
  if (a.monitors < 1 || a.monitors > 16) return who + "monitors must lie between 1 and 16";
  if (a.inflight < 1 || a.inflight > 64) return who + "inflight must lie between 1 and 64";
  if (a.fps < 1 || a.fps > 240) return who + "fps must lie between 1 and 240";
  if (a.quality < 1 || a.quality > 100) return who + "quality must lie between 1 and 100";
  if (a.pieceSize < 1 || a.pieceSize > (16u << 20)) return who + "piece must lie between 1 byte and 16 MiB";
  if (a.downloadWindow < a.pieceSize) return who + "window must be at least one piece";
  if (a.guessLimit < 1) return who + "guessLimit must be at least 1";
  if (a.lockoutMs < 0 || a.approvalDelayMs < 0) return who + "delays cannot be negative";
  static const std::vector<std::string> known{"file", "clipboard", "download", "monitors", "chat"};
  for (const auto& c : a.caps)
    if (std::find(known.begin(), known.end(), c) == known.end())
      return who + "unknown capability \"" + c + "\" (file, clipboard, download, monitors, chat)";
  return {};
}

std::string parseConfigText(const std::string& text, SimConfig& into) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "the configuration is not a JSON object";
  std::string err = take(j, "relay", into.relay);
  if (err.empty()) err = take(j, "accessKey", into.accessKey);
  if (err.empty()) err = take(j, "org", into.org);
  if (err.empty()) err = take(j, "sandbox", into.sandbox);
  if (err.empty()) err = take(j, "log", into.logFile);
  if (!err.empty()) return err;
  if (j.contains("agents")) {
    if (!j["agents"].is_array()) return "\"agents\" must be a list";
    for (const auto& item : j["agents"]) {
      AgentProfile a = defaults();
      if (auto e = agentFromJson(item, a); !e.empty()) return e;
      into.agents.push_back(std::move(a));
    }
  }
  return {};
}

std::string usage() {
  return R"(usage: tessary-agent-sim [options]

Simulated remote computers for the development relay. Each one registers on the relay's agent socket,
answers viewers with the key exchange and the sealed session (screen, input, files, clipboard, chat).

  --config FILE          relay and agents from a JSON file (the development relay's --demo writes one)
  --relay URL            relay URL, ws://127.0.0.1:PORT/remote (overrides the file)
  --access-key KEY       the deployment's access key (default: the build's)
  --org KEY              the organisation's agent enrolment key
  --sandbox DIR          folder for the agents' files, one subfolder per computer ID
  --log FILE             append what the agents receive to FILE, one JSON object a line
  --control PORT         loopback control port for tests (0 picks one; printed as CONTROL <port>)

One more agent from the command line (all optional except --id):
  --id ID                computer ID, 12 digits
  --password PW          session password, 8 digits (default: random)
  --name NAME  --version V  --not-installed  --device-key KEY
  --width W --height H   screen size (1280×720)
  --platform P           windows, mac, linux … (windows)
  --monitors N           number of monitors (1)
  --caps LIST            comma-separated: file,clipboard,download,monitors,chat (all)
  --approval MODE        auto, delay, delay:MS, refuse or never (auto)
  --approval-delay MS    delay for --approval delay (3000)
  --inflight N           frames sent ahead of the viewer's acknowledgements (1)
  --fps N                most frames a second (30)
  --quality Q            JPEG quality (70)
  --frame-code           draw each frame's number as a code of cells, for display tests
  --piece BYTES          download piece size (262144)
  --window BYTES         unacknowledged download bytes in flight (1048576)
  --max-upload BYTES     the largest file it accepts (4294967296)
  --guess-limit N        failed passwords in a row before the password locks (5)
  --lockout MS           how long it stays locked before a new password is shown (60000)
  --misbehave LIST       bad-confirm, accept-any-tag, not-jpeg, nameless-download, tamper[=N], reorder[=N],
                         drop[=N]

  --help                 this text
)";
}

ParseOutcome parseCommandLine(int argc, const char* const* argv) {
  SimConfig cfg;
  AgentProfile cli = defaults();
  bool cliAgent = false;
  std::string configFile, relay, accessKey, org;
  std::map<std::string, std::string*> strings{
      {"--config", &configFile}, {"--relay", &relay},         {"--access-key", &accessKey},
      {"--org", &org},           {"--sandbox", &cfg.sandbox}, {"--log", &cfg.logFile},
      {"--id", &cli.id},         {"--password", &cli.password}, {"--name", &cli.name},
      {"--version", &cli.version}, {"--device-key", &cli.deviceKey}, {"--platform", &cli.platform},
  };
  std::map<std::string, int*> ints{
      {"--width", &cli.width},   {"--height", &cli.height},   {"--monitors", &cli.monitors},
      {"--inflight", &cli.inflight}, {"--fps", &cli.fps},     {"--quality", &cli.quality},
      {"--approval-delay", &cli.approvalDelayMs}, {"--guess-limit", &cli.guessLimit},
      {"--lockout", &cli.lockoutMs},
  };
  static_assert(std::is_same_v<std::size_t, std::uint64_t>, "--max-upload is read as a size");
  std::map<std::string, std::size_t*> sizes{
      {"--piece", &cli.pieceSize}, {"--window", &cli.downloadWindow}, {"--max-upload", &cli.maxUpload}};
  const std::vector<std::string> agentOptions{"--password", "--name", "--version", "--device-key", "--platform",
                                              "--width", "--height", "--monitors", "--inflight", "--fps",
                                              "--quality", "--approval-delay", "--guess-limit", "--lockout",
                                              "--piece", "--window", "--max-upload", "--caps", "--approval", "--misbehave",
                                              "--not-installed", "--frame-code"};
  bool usedAgentOption = false;

  auto fail = [](std::string msg) {
    ParseOutcome o;
    o.error = std::move(msg);
    return o;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool hasValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      ParseOutcome o;
      o.help = true;
      return o;
    }
    if (std::find(agentOptions.begin(), agentOptions.end(), arg) != agentOptions.end()) usedAgentOption = true;
    if (arg == "--not-installed") {
      cli.installed = false;
      continue;
    }
    if (arg == "--frame-code") {
      cli.frameCode = true;
      continue;
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (auto s = strings.find(arg); s != strings.end()) {
      if (!needValue()) return fail(arg + " needs a value");
      *s->second = value;
      if (arg == "--id") cliAgent = true;
    } else if (auto n = ints.find(arg); n != ints.end()) {
      if (!needValue()) return fail(arg + " needs a value");
      auto v = toInt(value);
      if (!v || *v < 0 || *v > 1000000000) return fail(arg + " needs a number, not \"" + value + "\"");
      *n->second = static_cast<int>(*v);
    } else if (auto z = sizes.find(arg); z != sizes.end()) {
      if (!needValue()) return fail(arg + " needs a value");
      auto v = toInt(value);
      if (!v || *v < 0) return fail(arg + " needs a number of bytes, not \"" + value + "\"");
      *z->second = static_cast<std::size_t>(*v);
    } else if (arg == "--caps") {
      if (!needValue()) return fail("--caps needs a value");
      cli.caps = splitList(value);
    } else if (arg == "--approval") {
      if (!needValue()) return fail("--approval needs a value");
      if (auto e = parseApproval(value, cli); !e.empty()) return fail(e);
    } else if (arg == "--misbehave") {
      if (!needValue()) return fail("--misbehave needs a value");
      if (auto e = parseMisbehaviour(splitList(value), cli.misbehave); !e.empty()) return fail(e);
    } else if (arg == "--control") {
      if (!needValue()) return fail("--control needs a port");
      auto v = toInt(value);
      if (!v || *v < 0 || *v > 65535) return fail("--control needs a port number, not \"" + value + "\"");
      cfg.controlPort = static_cast<int>(*v);
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (usedAgentOption && !cliAgent) return fail("agent options need --id");

  if (!configFile.empty()) {
    std::ifstream in(configFile);
    if (!in) return fail("cannot read " + configFile);
    std::stringstream text;
    text << in.rdbuf();
    if (auto e = parseConfigText(text.str(), cfg); !e.empty()) return fail(configFile + ": " + e);
  }
  if (!relay.empty()) cfg.relay = relay;
  if (!accessKey.empty()) cfg.accessKey = accessKey;
  if (!org.empty()) cfg.org = org;
  if (cfg.accessKey.empty()) cfg.accessKey = peer_settings::accessKey;
  if (cliAgent) cfg.agents.push_back(cli);

  if (cfg.relay.empty()) return fail("no relay: give --relay ws://127.0.0.1:PORT/remote or a --config file");
  if (cfg.relay.rfind("ws://", 0) != 0) return fail("the relay URL must begin with ws:// (got " + cfg.relay + ")");
  if (cfg.agents.empty()) return fail("no agents: give --id or a --config file with \"agents\"");
  std::vector<std::string> seen;
  for (auto& a : cfg.agents) {
    if (auto e = validate(a); !e.empty()) return fail(e);
    if (std::find(seen.begin(), seen.end(), a.id) != seen.end()) return fail("agent " + a.id + " appears twice");
    seen.push_back(a.id);
    if (a.password.empty()) a.password = randomPassword();
    if (a.deviceKey.empty()) a.deviceKey = randomHexKey();
    if (a.name.empty()) a.name = "PC-SIM-" + a.id.substr(8);
  }
  ParseOutcome o;
  o.config = std::move(cfg);
  return o;
}

}  // namespace agent
