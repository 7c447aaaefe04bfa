#pragma once
// What a REST call answers: a status and a JSON body, plus an optional pause before the answer is sent.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/log.h"

namespace relay {

namespace texts {
inline constexpr const char* kInternal = "Erro interno do servidor. Tente novamente.";
}  // namespace texts

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

inline Reply okReply(nlohmann::json body) { return Reply{200, std::move(body), {}, {}}; }
// The relay's one form of failure: {"error": text} with a 4xx status.
inline Reply errorReply(int status, std::string text) {
  return Reply{status, nlohmann::json{{"error", std::move(text)}}, {}, {}};
}

// A failure of the relay itself (its database): the reason goes to the log, the caller gets 500.
inline Reply internalError(const std::string& why) {
  logLine("erro interno: " + why);
  return errorReply(500, texts::kInternal);
}

}  // namespace relay
