#include "relay/options.h"

#include <charconv>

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

}  // namespace

std::string usage() {
  return "uso: tessary-devrelay [opções]\n"
         "  --port N               porta em 127.0.0.1 (0, o padrão: uma porta livre)\n"
         "  --db ARQUIVO           guarda contas e computadores neste arquivo SQLite (padrão: em memória)\n"
         "  --seed ARQUIVO         cria organizações, técnicos, convites e computadores a partir de um JSON\n"
         "  --demo                 cria a organização de demonstração e inicia computadores simulados\n"
         "  --access-key HEX       chave de acesso da implantação (64 hexadecimais; padrão: a da compilação)\n"
         "  --assistant-delay MS   espera antes de cada resposta do assistente\n"
         "  --join-timeout MS      prazo para o primeiro pedido de um WebSocket (padrão: 15000)\n"
         "  --drain-timeout MS     prazo para o agente confirmar (idle) que o técnico saiu (padrão: 10000)\n"
         "  --drain-wait MS        quanto um técnico espera por essa confirmação ao conectar (padrão: 3000)\n"
         "  --dev-api              liga os endereços de teste em /remote/dev/\n"
         "  --record ARQUIVO       grava cada mensagem repassada entre técnico e agente (uma linha JSON)\n"
         "  --totp SEGREDO         mostra o código atual do autenticador para o segredo base32 e termina\n"
         "  --help                 mostra esta ajuda\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args, const std::string& defaultAccessKey) {
  Options o;
  o.accessKey = defaultAccessKey;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    auto takesValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    auto flag = [&]() { return !inlineValue; };
    std::int64_t n = 0;
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--demo" && flag()) {
      o.demo = true;
    } else if (name == "--dev-api" && flag()) {
      o.devApi = true;
    } else if (name == "--port") {
      if (!takesValue() || !parseNumber(value, 65535, n)) return std::unexpected("--port: use um número de 0 a 65535");
      o.port = static_cast<std::uint16_t>(n);
    } else if (name == "--db" || name == "--seed" || name == "--record") {
      if (!takesValue() || value.empty()) return std::unexpected(name + ": falta o nome do arquivo");
      (name == "--db" ? o.db : name == "--seed" ? o.seed : o.record) = value;
    } else if (name == "--access-key") {
      if (!takesValue() || value.size() != 64 || !isHex(value))
        return std::unexpected("--access-key: use 64 caracteres hexadecimais");
      for (char& c : value)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      o.accessKey = value;
    } else if (name == "--assistant-delay" || name == "--join-timeout" || name == "--drain-timeout" ||
               name == "--drain-wait") {
      if (!takesValue() || !parseNumber(value, 3'600'000, n))
        return std::unexpected(name + ": use um número de milissegundos (até 3600000)");
      (name == "--assistant-delay" ? o.assistantDelay
       : name == "--join-timeout"  ? o.joinTimeout
       : name == "--drain-timeout" ? o.drainTimeout
                                   : o.drainWait) = std::chrono::milliseconds(n);
    } else if (name == "--totp") {
      if (!takesValue() || value.empty()) return std::unexpected("--totp: falta o segredo base32");
      o.totpSecret = value;
    } else {
      return std::unexpected("opção desconhecida: " + args[i]);
    }
  }
  if (o.joinTimeout.count() == 0) return std::unexpected("--join-timeout: use ao menos 1 ms");
  if (o.drainTimeout.count() == 0) return std::unexpected("--drain-timeout: use ao menos 1 ms");
  return o;
}

}  // namespace relay
