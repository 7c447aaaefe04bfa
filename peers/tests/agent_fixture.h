#pragma once
// What the simulated computer's tests share: a relay connection that keeps what the computer sends, and
// the profile of the one computer they run.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/computer.h"

namespace agent_fixture {

// The relay's side of the computer's connection: every text (parsed) and binary message it sent.
struct FakeLink : agent::Link {
  std::vector<nlohmann::json> texts;
  std::vector<std::string> binaries;
  bool closed = false;
  void sendText(std::string j) override { texts.push_back(nlohmann::json::parse(j)); }
  void sendBinary(std::string b) override { binaries.push_back(std::move(b)); }
  void close() override { closed = true; }
  // Texts of one type, taken out of the list.
  std::vector<nlohmann::json> take(const std::string& type) {
    std::vector<nlohmann::json> out, rest;
    for (auto& t : texts) (t["type"] == type ? out : rest).push_back(t);
    texts = rest;
    return out;
  }
};

// Bytes of any contiguous container as a string.
inline std::string str(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

// The computer "123456789012" with the password "12345678"; a test changes what it needs.
inline agent::AgentProfile profile() {
  agent::AgentProfile s;
  s.id = "123456789012";
  s.password = "12345678";
  s.name = "PC";
  s.deviceKey = "0123456789abcdef0123456789abcdef";
  return s;
}

}  // namespace agent_fixture
