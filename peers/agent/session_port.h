#pragma once
// What the parts of a computer's session (the screen, the input, the transfers) may do through the
// computer: record what happened, and send sealed messages to the viewer of the session in progress.
#include <sodium.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent {

class SessionPort {
 public:
  virtual void record(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) = 0;
  virtual void sendSealed(std::uint8_t kind, std::string_view payload) = 0;
  virtual void sendSealedJson(const nlohmann::ordered_json& j) = 0;

 protected:
  virtual ~SessionPort() = default;
};

// A text member of a message; empty when absent or not text.
inline std::string textField(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lowercase hexadecimal of bytes.
inline std::string hexOf(const unsigned char* p, std::size_t n) {
  std::string s(n * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

}  // namespace agent
