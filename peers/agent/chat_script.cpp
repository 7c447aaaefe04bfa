#include "agent/chat_script.h"

#include <algorithm>
#include <cctype>

namespace agent {
namespace {

// Lower case for the ASCII letters; the keywords below are written without accents, and accented
// letters (UTF-8 bytes ≥ 0x80) are left as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has(const std::string& haystack, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return haystack.find(w) != std::string::npos; });
}

// A word on its own ("oi", not the "oi" of "depois"); bytes of accented letters count as letters.
bool hasWord(const std::string& haystack, std::initializer_list<const char*> words) {
  auto letter = [](unsigned char c) { return c >= 0x80 || std::isalnum(c); };
  for (const char* w : words) {
    std::string word(w);
    for (auto at = haystack.find(word); at != std::string::npos; at = haystack.find(word, at + 1)) {
      bool before = at == 0 || !letter(static_cast<unsigned char>(haystack[at - 1]));
      auto end = at + word.size();
      bool after = end == haystack.size() || !letter(static_cast<unsigned char>(haystack[end]));
      if (before && after) return true;
    }
  }
  return false;
}

}  // namespace

std::string scriptedReply(const std::string& message) {
  std::string m = lower(message);
  if (has(m, {"senha", "password"})) return "Prefiro não mandar senha pelo chat. Posso digitar aqui mesmo?";
  if (has(m, {"reinici", "reboot", "restart"})) return "Pode reiniciar, já salvei o que estava fazendo.";
  if (has(m, {"arquivo", "enviei", "mandei"})) return "Recebi, está na pasta Downloads.";
  if (has(m, {"obrigad", "valeu"})) return "Eu que agradeço!";
  if (hasWord(m, {"oi", "ola", "olá", "bom dia", "boa tarde", "boa noite"})) return "Oi! Estou aqui, pode mexer à vontade.";
  if (m.find('?') != std::string::npos) return "Sim, pode sim.";
  return "Certo, estou acompanhando pela tela.";
}

ChatScript::ChatScript(boost::asio::io_context& io, std::function<void(const std::string&)> say,
                       std::chrono::milliseconds delay)
    : timer_(io), say_(std::move(say)), delay_(delay) {}

void ChatScript::heard(const std::string& message) {
  pending_.push_back(scriptedReply(message));
  if (!waiting_) next();
}

void ChatScript::stop() {
  ++generation_;
  pending_.clear();
  waiting_ = false;
  timer_.cancel();
}

void ChatScript::next() {
  if (pending_.empty()) return;
  waiting_ = true;
  auto gen = generation_;
  timer_.expires_after(delay_);
  timer_.async_wait([this, gen](const boost::system::error_code& ec) {
    if (ec || gen != generation_) return;
    waiting_ = false;
    std::string reply = std::move(pending_.front());
    pending_.pop_front();
    say_(reply);
    next();
  });
}

}  // namespace agent
