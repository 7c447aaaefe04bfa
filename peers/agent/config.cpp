/*
 * Turns the command line and an optional JSON file into one checked SimConfig. Options land as
 * text in an Inputs, which parseCommandLine converts into one agent profile. The file goes through
 * parseConfigText, where each agent starts from the same defaults. Both sources then meet in a
 * single list, and only there are ranges and duplicate IDs checked and empty passwords, keys and
 * names filled in. Order carries meaning throughout: what is written into the configuration before
 * the file is read can be replaced by it, and what is written afterwards replaces it. Failures
 * travel back as one-line texts and nothing here prints.
 */
#include "agent/config.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "flags.h"
#include "peer_settings.h"

namespace agent {
namespace {

using nlohmann::json;

// An empty string is not a number here, so callers need no separate check. Plain character
// comparison keeps signs, spaces and non-ASCII digits out.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Converts the whole text or nothing. stoll stops at the first character it can't use, so "12px"
// gives 12 with `used` at 2 while the size is 4, and is refused. Text without digits and values
// beyond long long make stoll throw, which also ends as nullopt.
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

// Splits at commas, dropping empty items and every space, even one inside an item: "file, chat,,a
// b" gives "file", "chat" and "ab". An empty text gives an empty list.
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

// Sets the approval mode and, for "delay:MS" alone, the wait too. Plain "delay" keeps the wait
// already in `a`, so both callers must store their separate delay option before calling this: a
// wait of 5000 stays 5000 with "delay" but becomes 3000 with "delay:3000".
Status parseApproval(const std::string& v, AgentProfile& a) {
  if (v == "auto") a.approval = Approval::automatic;
  else if (v == "delay") a.approval = Approval::delayed;
  else if (v == "refuse") a.approval = Approval::refused;
  else if (v == "never") a.approval = Approval::never;
  else if (v.starts_with("delay:")) {
    // The text after the six characters of "delay:" must be a whole number; a bare "delay:" leaves
    // nothing to convert and is refused.
    auto ms = toInt(v.substr(6));
    if (!ms || *ms < 0) return std::unexpected("approval: a espera é um número de milissegundos (delay:3000)");
    a.approval = Approval::delayed;
    a.approvalDelayMs = static_cast<int>(*ms);
  } else {
    return std::unexpected("approval: use auto, delay, delay:MS, refuse ou never, não \"" + v + "\"");
  }
  return {};
}

// Applies the items in order onto `m`. On an unknown name or a bad number it stops with the
// earlier items already set, so a caller must drop the profile on failure, as both do here.
Status parseMisbehaviour(const std::vector<std::string>& items, Misbehaviour& m) {
  for (const auto& item : items) {
    std::string name = item, arg;
    // "tamper=3" becomes the name "tamper" and the argument "3". Without "=" the whole item is the
    // name.
    if (auto eq = item.find('='); eq != std::string::npos) {
      name = item.substr(0, eq);
      arg = item.substr(eq + 1);
    }
    // Stays empty for both "tamper" and "tamper=", which is how the defaults below get chosen.
    // Items that are plain switches ignore a number.
    std::optional<std::uint64_t> n;
    if (!arg.empty()) {
      auto v = toInt(arg);
      if (!v || *v < 0) return std::unexpected("misbehave: \"" + item + "\" pede o número de uma mensagem");
      n = static_cast<std::uint64_t>(*v);
    }
    // The numbered kinds store an optional, so a value of 0 is still a request: "tamper" alone
    // sets message 0, while a profile that never names it holds nullopt. "drop" without a number
    // means 2.
    if (name == "bad-confirm") m.badConfirm = true;
    else if (name == "accept-any-tag") m.acceptAnyTag = true;
    else if (name == "not-jpeg") m.notJpeg = true;
    else if (name == "nameless-download") m.namelessDownload = true;
    else if (name == "tamper") m.tamper = n.value_or(0);
    else if (name == "reorder") m.reorder = n.value_or(0);
    else if (name == "drop") m.dropAfter = n.value_or(2);
    else if (name == "monitors") m.monitors = n.value_or(3000000);
    else if (name == "bidi-names") m.bidiNames = true;
    else if (name == "second-begin") m.secondBegin = true;
    else if (name == "declare-size") m.declareSize = n.value_or(10);
    else if (name == "bad-entries") m.badEntries = true;
    else if (name == "many-entries") m.manyEntries = n.value_or(20000);
    else if (name == "chat-flood") m.chatFlood = n.value_or(2001);
    else if (name == "big-clipboard") m.bigClipboard = n.value_or(262145);
    else
      return std::unexpected("misbehave: \"" + name +
                             "\" desconhecido (bad-confirm, accept-any-tag, not-jpeg, nameless-download, tamper[=N], "
                             "reorder[=N], drop[=N], monitors[=N], bidi-names, second-begin, declare-size[=N], "
                             "bad-entries, many-entries[=N], chat-flood[=N], big-clipboard[=N])");
  }
  return {};
}

// Copies one optional JSON value into `out`. An absent key or a null leaves `out` as it was, which
// is how defaults survive. The contains() test must come first, because indexing a const object
// with a missing key is not allowed. A value of the wrong type becomes an error text instead of an
// exception.
template <class T>
Status take(const json& j, const char* key, T& out) {
  if (!j.contains(key) || j[key].is_null()) return {};
  try {
    out = j[key].get<T>();
  } catch (const json::exception&) {
    return std::unexpected(std::string("\"") + key + "\" tem o tipo errado");
  }
  return {};
}

// Overlays one JSON object on a profile that already holds the defaults. Keys it doesn't know are
// ignored, and ranges are left to validate().
Status agentFromJson(const json& j, AgentProfile& a) {
  if (!j.is_object()) return std::unexpected("cada agente é um objeto");
  Status read;
  // Keeps only the first failure. Each take() still runs, since its result is computed before
  // chain() is entered, so a later good value can't hide an earlier error.
  auto chain = [&](Status s) {
    if (read) read = std::move(s);
  };
  // The ID is read first so that the error texts below can name the agent.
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
  if (!read) return std::unexpected("agente " + a.id + ": " + read.error());
  // Comes after "approvalDelay" has been read, so "delay:MS" wins over that key and plain "delay"
  // uses it. Unlike the keys above, a null here is an error.
  if (j.contains("approval")) {
    if (!j["approval"].is_string()) return std::unexpected("agente " + a.id + ": \"approval\" é um texto");
    if (auto e = parseApproval(j["approval"].get<std::string>(), a); !e) return std::unexpected("agente " + a.id + ": " + e.error());
  }
  // Accepts either one text, split at commas, or an array with one item per element. Array
  // elements are not split or stripped of spaces, so each must hold a single name such as
  // "tamper=3".
  if (j.contains("misbehave")) {
    std::vector<std::string> items;
    if (j["misbehave"].is_string()) items = splitList(j["misbehave"].get<std::string>());
    else if (j["misbehave"].is_array()) {
      for (const auto& v : j["misbehave"])
        if (v.is_string()) items.push_back(v.get<std::string>());
    }
    if (auto e = parseMisbehaviour(items, a.misbehave); !e) return std::unexpected("agente " + a.id + ": " + e.error());
  }
  return {};
}

// Common starting point for file agents, the command-line agent and the usage text. Everything but
// the version comes from the initialisers in AgentProfile.
AgentProfile defaults() {
  AgentProfile a;
  a.version = peer_settings::version;
  return a;
}

// Every option as the command line gives it, starting from the defaults of one agent.
struct Inputs {
  std::string config, relay, accessKey, org, sandbox, log, control;
  std::string id, password, name, version, deviceKey, platform, caps, approval, misbehave;
  std::string width, height, monitors, approvalDelay, inflight, fps, quality, piece, window, maxUpload, guessLimit, lockout;
  bool notInstalled = false;
  bool frameCode = false;

  // Writes the defaults out as text, so an option that isn't given takes the same route as one
  // that is: a width of 1280 becomes "1280" and is converted back later. A new numeric option
  // needs its default here, or its empty text would fail that conversion.
  explicit Inputs(const AgentProfile& d)
      : version(d.version),
        platform(d.platform),
        approval("auto"),
        width(std::to_string(d.width)),
        height(std::to_string(d.height)),
        monitors(std::to_string(d.monitors)),
        approvalDelay(std::to_string(d.approvalDelayMs)),
        inflight(std::to_string(d.inflight)),
        fps(std::to_string(d.fps)),
        quality(std::to_string(d.quality)),
        piece(std::to_string(d.pieceSize)),
        window(std::to_string(d.downloadWindow)),
        maxUpload(std::to_string(d.maxUpload)),
        guessLimit(std::to_string(d.guessLimit)),
        lockout(std::to_string(d.lockoutMs)) {
    // Joins the capabilities with commas, the form splitList() takes apart again. The comma goes
    // in front of each item but the first.
    for (const auto& c : d.caps) caps += (caps.empty() ? "" : ",") + c;
  }
};

// The options of one agent on the command line; any of them needs -id.
const char* const kAgentOptions[] = {"password", "name",     "version",   "device-key",     "platform",
                                     "width",    "height",   "monitors",  "caps",           "approval",
                                     "approval-delay", "inflight", "fps", "quality", "piece", "window", "max-upload",
                                     "guess-limit", "lockout", "misbehave", "not-installed",
                                     "frame-code"};

// Binds each option name to a field of `in`, so `in` must outlive the returned set and its parse()
// call. An agent option added here must also be listed in kAgentOptions; otherwise it would be
// accepted without -id and then have no effect, as the command-line agent is added only with -id.
flags::Set optionSet(Inputs& in) {
  flags::Set s("tessary-agent-sim");
  s.text("config", &in.config, "arquivo", "o relay e os agentes de um arquivo JSON (o -demo do relay escreve um)");
  s.text("relay", &in.relay, "url", "o relay, ws://127.0.0.1:PORTA/remote (vale mais que o do arquivo)");
  s.text("access-key", &in.accessKey, "chave", "a chave de acesso da implantação (vazia: a da compilação)");
  s.text("org", &in.org, "chave", "a chave de inscrição de agentes da organização");
  s.text("sandbox", &in.sandbox, "pasta", "pasta dos arquivos dos agentes, uma subpasta por ID");
  s.text("log", &in.log, "arquivo", "acrescenta a este arquivo o que os agentes recebem, um objeto JSON por linha");
  s.text("control", &in.control, "porta", "porta de controle em 127.0.0.1 para testes (0: uma livre; mostrada como CONTROL <porta>)");
  // One more agent from the command line; every option below needs -id.
  s.text("id", &in.id, "id", "mais um agente: o ID do computador, 12 dígitos");
  s.text("password", &in.password, "senha", "a senha da sessão, 8 dígitos (vazia: uma aleatória)");
  s.text("name", &in.name, "nome", "o nome do computador (vazio: PC-SIM- e os 4 últimos dígitos do ID)");
  s.text("version", &in.version, "versão", "a versão do agente");
  s.toggle("not-installed", &in.notInstalled, "um agente que roda sem estar instalado");
  s.text("device-key", &in.deviceKey, "chave", "a chave do dispositivo (vazia: uma aleatória)");
  s.text("width", &in.width, "px", "a largura da tela");
  s.text("height", &in.height, "px", "a altura da tela");
  s.text("platform", &in.platform, "sistema", "windows, mac, linux …");
  s.text("monitors", &in.monitors, "n", "o número de monitores");
  s.text("caps", &in.caps, "lista", "as capacidades, separadas por vírgulas: file,clipboard,download,monitors,chat");
  s.text("approval", &in.approval, "modo", "auto, delay, delay:MS, refuse ou never");
  s.text("approval-delay", &in.approvalDelay, "ms", "a espera de -approval delay");
  s.text("inflight", &in.inflight, "n", "quadros enviados à frente das confirmações do técnico");
  s.text("fps", &in.fps, "n", "no máximo tantos quadros por segundo");
  s.text("quality", &in.quality, "q", "a qualidade JPEG");
  s.toggle("frame-code", &in.frameCode, "o número de cada quadro desenhado nele como um código de células, para testes da tela");
  s.text("piece", &in.piece, "bytes", "o tamanho de cada pedaço de um download");
  s.text("window", &in.window, "bytes", "o máximo de bytes de download ainda não confirmados em trânsito (a janela se ajusta ao enlace até esse valor)");
  s.text("max-upload", &in.maxUpload, "bytes", "o maior arquivo que o computador aceita receber");
  s.text("guess-limit", &in.guessLimit, "n", "senhas erradas seguidas antes de a senha travar");
  s.text("lockout", &in.lockout, "ms", "quanto tempo ela fica travada antes de aparecer uma senha nova");
  s.text("misbehave", &in.misbehave, "lista",
         "bad-confirm, accept-any-tag, not-jpeg, nameless-download, tamper[=N], reorder[=N], drop[=N], monitors[=N], "
         "bidi-names, second-begin, declare-size[=N], bad-entries, many-entries[=N], chat-flood[=N], big-clipboard[=N]");
  return s;
}

}  // namespace

bool hasCapability(const AgentProfile& a, std::string_view cap) {
  return std::find(a.caps.begin(), a.caps.end(), cap) != a.caps.end();
}

// Draws evenly from 0 to 99999999 and pads with zeros, so 42 becomes "00000042". The buffer holds
// the 8 digits and the terminating zero. Calling sodium_init() again is harmless: it returns 1
// once the library is ready, and only a negative result is a failure.
std::string randomPassword() {
  if (sodium_init() < 0) return "00000000";
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08u", randombytes_uniform(100000000u));
  return buf;
}

// 32 bytes become 64 hexadecimal characters, and sodium_bin2hex also writes a terminating zero,
// hence 65.
std::string randomHexKey() {
  unsigned char b[32];
  if (sodium_init() >= 0) randombytes_buf(b, sizeof b);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return hex;
}

// Holds the ranges for agents from both sources, so a limit changed here applies to the file and
// the command line alike. The first failed check decides the message. An empty password passes,
// because parseCommandLine() fills it in after this call.
Status validate(const AgentProfile& a) {
  std::string who = "agente " + (a.id.empty() ? std::string("(sem ID)") : a.id) + ": ";
  auto fail = [&](const char* why) { return std::unexpected(who + why); };
  // The fixed length also matters later: the default computer name takes the ID's characters from
  // position 8 on.
  if (a.id.size() != 12 || !allDigits(a.id)) return fail("o ID do computador tem 12 dígitos");
  if (!a.password.empty() && (a.password.size() != 8 || !allDigits(a.password))) return fail("a senha tem 8 dígitos");
  if (a.width < 16 || a.height < 16 || a.width > 8192 || a.height > 8192)
    return fail("a tela tem de 16 a 8192 pixels de cada lado");
  if (a.monitors < 1 || a.monitors > 16) return fail("monitors vai de 1 a 16");
  if (a.inflight < 1 || a.inflight > 64) return fail("inflight vai de 1 a 64");
  if (a.fps < 1 || a.fps > 240) return fail("fps vai de 1 a 240");
  if (a.quality < 1 || a.quality > 100) return fail("quality vai de 1 a 100");
  // The limit is inclusive: 16 << 20 is 16777216 bytes.
  if (a.pieceSize < 1 || a.pieceSize > (16u << 20)) return fail("piece vai de 1 byte a 16 MiB");
  // With a smaller window not even one piece would fit in flight. The defaults leave room for 64
  // pieces: 16 MiB over 256 KiB.
  if (a.downloadWindow < a.pieceSize) return fail("window é de ao menos um pedaço");
  if (a.guessLimit < 1) return fail("guessLimit é ao menos 1");
  if (a.lockoutMs < 0 || a.approvalDelayMs < 0) return fail("as esperas não podem ser negativas");
  // Names must match exactly, case included. An empty list is accepted and means an agent without
  // capabilities.
  static const std::vector<std::string> known{"file", "clipboard", "download", "monitors", "chat"};
  for (const auto& c : a.caps)
    if (std::find(known.begin(), known.end(), c) == known.end())
      return std::unexpected(who + "capacidade \"" + c + "\" desconhecida (file, clipboard, download, monitors, chat)");
  return {};
}

// Merges one file's text into `into`. Keys the file lacks leave the values already there, and
// agents are added after those present. A failure may leave `into` partly filled, so the caller
// has to discard it. Agents aren't validated here; that waits until both sources are merged.
Status parseConfigText(const std::string& text, SimConfig& into) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("a configuração não é um objeto JSON");
  for (auto [key, target] : {std::pair<const char*, std::string*>{"relay", &into.relay}, {"accessKey", &into.accessKey},
                             {"org", &into.org}, {"sandbox", &into.sandbox}, {"log", &into.logFile}})
    if (auto read = take(j, key, *target); !read) return read;
  if (j.contains("agents")) {
    if (!j["agents"].is_array()) return std::unexpected("\"agents\" é uma lista");
    for (const auto& item : j["agents"]) {
      // A fresh profile for each entry, so one agent's settings never carry over to the next.
      AgentProfile a = defaults();
      if (auto read = agentFromJson(item, a); !read) return read;
      into.agents.push_back(std::move(a));
    }
  }
  return {};
}

// Builds a throwaway Inputs only because the option set needs fields to point at; nothing is
// parsed.
std::string usage() {
  Inputs in(defaults());
  return "Computadores remotos simulados para o relay de desenvolvimento. Cada um se registra no soquete de\n"
         "agentes do relay e atende os técnicos com a troca de chaves e a sessão selada (tela, entrada,\n"
         "arquivos, área de transferência, chat).\n\n" +
         optionSet(in).summary();
}

// Parses, checks and merges in a fixed order: options to text, text to the `cli` profile, then the
// file, then the command-line values that beat it, and last the checks on the merged agents. The
// first problem ends it, so the caller never gets a half-built configuration.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  AgentProfile cli = defaults();
  Inputs in(cli);
  auto set = optionSet(in);
  auto parsed = set.parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  CommandLine out;
  // Help is answered before the checks below, so it works without a relay or an agent. The
  // configuration is then still empty, and the caller must look at `help` first.
  if (parsed->help) {
    out.help = true;
    return out;
  }
  if (!parsed->rest.empty()) return std::unexpected("argumento inesperado: " + parsed->rest.front());
  auto given = [&](std::string_view name) { return parsed->gave(name); };
  // Depends on -id being present, not on its value: an empty -id still adds an agent, which
  // validate() then refuses.
  bool cliAgent = given("id");
  for (const char* o : kAgentOptions)
    if (given(o) && !cliAgent) return std::unexpected(std::string("-") + o + " é uma opção de agente e pede -id");

  // Numbers as text, checked here; the ranges that make sense are validate()'s.
  auto number = [](const char* name, const std::string& text, long long max) -> Result<long long> {
    auto v = toInt(text);
    if (!v || *v < 0 || *v > max)
      return std::unexpected(std::string("-") + name + ": use um número inteiro de 0 a " + std::to_string(max) +
                             ", não \"" + text + "\"");
    return *v;
  };
  // One billion fits in a 32-bit int, so the casts in the loop below lose nothing.
  constexpr long long kMaxInt = 1000000000;
  // Pairs each option's text with the profile field it fills; the name is used for the error
  // message.
  const std::pair<const char*, std::pair<const std::string*, int*>> ints[] = {
      {"width", {&in.width, &cli.width}},           {"height", {&in.height, &cli.height}},
      {"monitors", {&in.monitors, &cli.monitors}},  {"approval-delay", {&in.approvalDelay, &cli.approvalDelayMs}},
      {"inflight", {&in.inflight, &cli.inflight}},  {"fps", {&in.fps, &cli.fps}},
      {"quality", {&in.quality, &cli.quality}},     {"guess-limit", {&in.guessLimit, &cli.guessLimit}},
      {"lockout", {&in.lockout, &cli.lockoutMs}},
  };
  // Runs even without -id. The texts are then the defaults and pass.
  for (auto& [name, io] : ints) {
    auto v = number(name, *io.first, kMaxInt);
    if (!v) return std::unexpected(v.error());
    *io.second = static_cast<int>(*v);
  }
  // Byte counts may exceed an int, so these go up to the largest long long. How piece and window
  // relate is checked in validate().
  for (auto [name, text, target] : {std::tuple{"piece", &in.piece, &cli.pieceSize}, std::tuple{"window", &in.window, &cli.downloadWindow}}) {
    auto v = number(name, *text, std::numeric_limits<long long>::max());
    if (!v) return std::unexpected(v.error());
    *target = static_cast<std::size_t>(*v);
  }
  if (auto v = number("max-upload", in.maxUpload, std::numeric_limits<long long>::max()); !v) return std::unexpected(v.error());
  else cli.maxUpload = static_cast<std::uint64_t>(*v);
  // An empty ID, password, key or name is copied as it is; the final loop refuses the first and
  // fills in the others.
  cli.id = in.id;
  cli.password = in.password;
  cli.name = in.name;
  cli.version = in.version;
  cli.deviceKey = in.deviceKey;
  cli.platform = in.platform;
  cli.installed = !in.notInstalled;
  cli.frameCode = in.frameCode;
  cli.caps = splitList(in.caps);
  // Has to follow the number loop, which stores -approval-delay: plain "delay" uses that value and
  // "delay:MS" replaces it.
  if (auto a = parseApproval(in.approval, cli); !a) return std::unexpected(a.error());
  if (auto m = parseMisbehaviour(splitList(in.misbehave), cli.misbehave); !m) return std::unexpected(m.error());

  // A reference into `out`, so everything merged below is already in the result. Sandbox and log
  // are stored before the file is read, which is what lets the file replace them.
  SimConfig& cfg = out.config;
  cfg.sandbox = in.sandbox;
  cfg.logFile = in.log;
  // Tests whether the option was given, because 0 is a valid request for a free port. Without the
  // option, controlPort stays empty.
  if (given("control")) {
    auto port = number("control", in.control, 65535);
    if (!port) return std::unexpected(port.error());
    cfg.controlPort = static_cast<int>(*port);
  }
  if (!in.config.empty()) {
    std::ifstream file(in.config);
    if (!file) return std::unexpected("não foi possível ler " + in.config);
    std::stringstream text;
    text << file.rdbuf();
    if (auto read = parseConfigText(text.str(), cfg); !read) return std::unexpected(in.config + ": " + read.error());
  }
  // The command line's relay and keys beat the file's; a file's sandbox and log beat the command line's.
  if (!in.relay.empty()) cfg.relay = in.relay;
  if (!in.accessKey.empty()) cfg.accessKey = in.accessKey;
  if (!in.org.empty()) cfg.org = in.org;
  // The built-in key comes in only when neither the file nor the command line gave one, so this
  // must follow both.
  if (cfg.accessKey.empty()) cfg.accessKey = peer_settings::accessKey;
  // Added after the file's agents, not merged with them: an -id that the file also lists is
  // refused below as a duplicate.
  if (cliAgent) cfg.agents.push_back(cli);

  if (cfg.relay.empty()) return std::unexpected("falta o relay: use -relay ws://127.0.0.1:PORTA/remote ou um arquivo -config");
  if (!cfg.relay.starts_with("ws://")) return std::unexpected("o URL do relay começa com ws:// (veio " + cfg.relay + ")");
  if (cfg.agents.empty()) return std::unexpected("nenhum agente: use -id ou um arquivo -config com \"agents\"");
  std::vector<std::string> seen;
  // Iterates by reference because the values filled in must stay in the configuration. Validation
  // comes before the filling: it guarantees the 12-character ID that substr(8) relies on, so
  // 123456789012 gets the name PC-SIM-9012.
  for (auto& a : cfg.agents) {
    if (auto ok = validate(a); !ok) return std::unexpected(ok.error());
    if (std::find(seen.begin(), seen.end(), a.id) != seen.end())
      return std::unexpected("o agente " + a.id + " aparece duas vezes");
    seen.push_back(a.id);
    // Drawn separately for each agent and anew on every run, so a fixed password or key has to be
    // given explicitly.
    if (a.password.empty()) a.password = randomPassword();
    if (a.deviceKey.empty()) a.deviceKey = randomHexKey();
    if (a.name.empty()) a.name = "PC-SIM-" + a.id.substr(8);
  }
  return out;
}

}  // namespace agent
