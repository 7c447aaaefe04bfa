#include "relay/options.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "flags.h"

namespace relay {

namespace {

bool parseNumber(const std::string& text, std::int64_t max, std::int64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0 && out <= max;
}

bool isHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Every option as the command line gives it; numbers are checked after parsing.
struct Inputs {
  std::string port = "0", db, seed, accessKey, assistantDelay = "0", joinTimeout = "15000", drainTimeout = "10000",
              drainWait = "3000", record, totp;
  bool demo = false, devApi = false;
};

flags::Set optionSet(Inputs& in) {
  flags::Set s("tessary-devrelay");
  s.text("port", &in.port, "N", "porta em 127.0.0.1 (0: uma porta livre)");
  s.text("db", &in.db, "arquivo", "guarda contas e computadores neste arquivo SQLite (vazio: em memória)");
  s.text("seed", &in.seed, "arquivo", "cria organizações, técnicos, convites e computadores a partir de um JSON");
  s.toggle("demo", &in.demo, "cria a organização de demonstração e inicia computadores simulados");
  s.text("access-key", &in.accessKey, "hex", "chave de acesso da implantação, 64 hexadecimais (vazia: a da compilação)");
  s.text("assistant-delay", &in.assistantDelay, "ms", "espera antes de cada resposta do assistente");
  s.text("join-timeout", &in.joinTimeout, "ms", "prazo para o primeiro pedido de um WebSocket");
  s.text("drain-timeout", &in.drainTimeout, "ms", "prazo para o agente confirmar (idle) que o técnico saiu");
  s.text("drain-wait", &in.drainWait, "ms", "quanto um técnico espera por essa confirmação ao conectar");
  s.toggle("dev-api", &in.devApi, "liga os endereços de teste em /remote/dev/ (chave em TESSARY_DEV_KEY)");
  s.text("record", &in.record, "arquivo", "grava cada mensagem repassada entre técnico e agente (uma linha JSON)");
  s.text("totp", &in.totp, "segredo", "mostra o código atual do autenticador para o segredo base32 e termina");
  return s;
}

}  // namespace

std::string usage() {
  Inputs in;
  return optionSet(in).summary();
}

Result<Options> parseOptions(const std::vector<std::string>& args, const std::string& defaultAccessKey,
                             const char* devKeyEnv) {
  Inputs in;
  auto set = optionSet(in);
  auto parsed = set.parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  Options o;
  if (parsed->help) {
    o.help = true;
    return o;
  }
  if (!parsed->rest.empty()) return std::unexpected("argumento inesperado: " + parsed->rest.front());
  auto given = [&](std::string_view name) { return parsed->gave(name); };

  std::int64_t n = 0;
  if (!parseNumber(in.port, 65535, n)) return std::unexpected("-port: use um número de 0 a 65535");
  o.port = static_cast<std::uint16_t>(n);
  for (auto [name, text, target] : {std::tuple{"db", &in.db, &o.db}, std::tuple{"seed", &in.seed, &o.seed},
                                    std::tuple{"record", &in.record, &o.record}}) {
    if (given(name) && text->empty()) return std::unexpected(std::string("-") + name + ": falta o nome do arquivo");
    *target = *text;
  }
  o.demo = in.demo;
  o.devApi = in.devApi;
  if (given("access-key")) {
    if (in.accessKey.size() != 64 || !isHex(in.accessKey))
      return std::unexpected("-access-key: use 64 caracteres hexadecimais");
    for (char& c : in.accessKey)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    o.accessKey = in.accessKey;
  } else {
    o.accessKey = defaultAccessKey;
  }
  for (auto [name, text, target] :
       {std::tuple{"assistant-delay", &in.assistantDelay, &o.assistantDelay},
        std::tuple{"join-timeout", &in.joinTimeout, &o.joinTimeout},
        std::tuple{"drain-timeout", &in.drainTimeout, &o.drainTimeout}, std::tuple{"drain-wait", &in.drainWait, &o.drainWait}}) {
    if (!parseNumber(*text, 3'600'000, n))
      return std::unexpected(std::string("-") + name + ": use um número de milissegundos (até 3600000)");
    *target = std::chrono::milliseconds(n);
  }
  if (given("totp") && in.totp.empty()) return std::unexpected("-totp: falta o segredo base32");
  o.totpSecret = in.totp;
  if (devKeyEnv) {
    if (std::string_view(devKeyEnv).size() < 16)
      return std::unexpected(std::string(kDevKeyVariable) + ": use ao menos 16 caracteres");
    o.devKey = devKeyEnv;
  }
  if (o.joinTimeout.count() == 0) return std::unexpected("-join-timeout: use ao menos 1 ms");
  if (o.drainTimeout.count() == 0) return std::unexpected("-drain-timeout: use ao menos 1 ms");
  return o;
}

}  // namespace relay
