#pragma once
// The REST API below "/remote": routing, request bodies and replies. Transport-free, so that it can be
// driven directly; the server turns HTTP requests into ApiRequest and Reply back into HTTP.
//
// Routes (exact paths; anything else is 404, a known path with another method 405 with Allow):
//   POST /remote/api/auth/login | auth/invite | auth/verify | auth/logout
//   GET  /remote/api/me | /remote/api/devices          (HEAD too)
//   POST /remote/api/assistant
//   GET  /remote/viewer | /remote/agent                 WebSocket only: 426 without the upgrade
//   with the development API turned on, behind X-Dev-Key:
//   PUT, DELETE /remote/dev/machines/{id};  GET /remote/dev/sessions;  GET, POST /remote/dev/clock;
//   GET, PUT /remote/dev/assistant
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "relay/accounts.h"
#include "relay/hub.h"
#include "relay/reply.h"
#include "relay/store.h"

namespace relay {

struct ApiRequest {
  std::string method;  // upper case
  std::string target;  // path and query as received
  std::string authorization;
  std::string devKey;  // X-Dev-Key
  std::string body;
  bool bodyTooLarge = false;
};

struct ApiSettings {
  std::string accessKey;
  bool devApi = false;
  std::chrono::milliseconds assistantDelay{0};
  RelayClock* clock = nullptr;  // the sign-ins' clock, which /remote/dev/clock moves
};

inline constexpr std::size_t kMaxBody = 64 * 1024;

class Api {
 public:
  Api(Store& store, Accounts& accounts, Hub& hub, ApiSettings settings);
  Reply handle(const ApiRequest& request);

 private:
  Reply devices(const Technician& t);
  Reply assistant(const Technician& t, const nlohmann::json& body);
  Reply putMachine(const std::string& id, const nlohmann::json& body);
  Reply deleteMachine(const std::string& id);
  Reply sessions();
  Reply clock(const ApiRequest& req);
  Reply questions();
  Reply scriptAnswers(const nlohmann::json& body);
  nlohmann::json machineJson(const Machine& m);

  // For tests, through the development API: the latest questions the assistant answered, oldest first
  // (GET /remote/dev/assistant), and answers set for the next questions (PUT). Calls run on several
  // threads; questionsMu_ guards both.
  struct Question {
    std::string id, email, message;
  };
  static constexpr std::size_t kKeptQuestions = 32;
  std::mutex questionsMu_;
  std::deque<Question> questions_;
  std::deque<Reply> scripted_;

  Store& store_;
  Accounts& accounts_;
  Hub& hub_;
  ApiSettings settings_;
};

}  // namespace relay
