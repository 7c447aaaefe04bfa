#pragma once
// Helpers for tests that run the real tessary-devrelay: start it on a free port, call its REST API over a
// raw loopback socket, sign in, and speak both WebSocket protocols.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ws_client.h"
#include "process.h"
#include "rawhttp.h"
#include "relay/secrets.h"
#include "relay/totp.h"
#include "tempdir.h"

namespace relaytest {

using nlohmann::json;
using namespace std::chrono_literals;

// A running relay; killed with its process group when the object goes away. Its development API (when
// --dev-api turns it on) takes the key devKey(), a new one for every relay; `env` adds to its environment.
class Relay {
 public:
  // `unset` leaves variables out of its environment (TESSARY_DEV_KEY: the relay draws its own key).
  explicit Relay(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::vector<std::string> unset = {})
      : devKey_("dev-" + relay::randomHex(16)) {
    args.insert(args.begin(), {"--port", "0"});
    testsupport::Process::Options options;
    options.env = {{"TESSARY_DEV_KEY", devKey_}};
    for (auto& [name, value] : env) options.env[name] = value;
    for (auto& name : unset) {
      options.env.erase(name);
      options.unsetEnv.push_back(name);
      if (name == "TESSARY_DEV_KEY") devKey_.clear();
    }
    proc_ = std::make_unique<testsupport::Process>(TESSARY_DEVRELAY_BIN, args, options);
    auto line = proc_->waitForLine("RELAY ws://", 20s);
    if (!line) {
      ADD_FAILURE() << "the relay did not start:\n" << proc_->output();
      return;
    }
    auto at = line->find("ws://");
    url_ = line->substr(at);
    while (!url_.empty() && (url_.back() == '\r' || url_.back() == '\n' || url_.back() == ' ')) url_.pop_back();
    auto colon = url_.rfind(':');
    port_ = std::stoi(url_.substr(colon + 1));
  }
  int port() const { return port_; }
  const std::string& url() const { return url_; }  // ws://127.0.0.1:P/remote
  const std::string& devKey() const { return devKey_; }
  // A call to the development API, with its key.
  std::pair<std::string, std::string> devHeader() const { return {"X-Dev-Key", devKey_}; }
  testsupport::Process& process() { return *proc_; }
  std::string output() { return proc_->output(); }

 private:
  std::string devKey_;
  std::unique_ptr<testsupport::Process> proc_;
  std::string url_;
  int port_ = 0;
};

struct Http {
  int status = 0;
  json body;  // discarded when the body is not JSON
  testsupport::RawResponse raw;
  std::string error() const {
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                   : std::string();
  }
};

inline Http call(int port, const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& token = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto res = testsupport::rawRequest(port, testsupport::buildRequest(method, path, port, headers, body));
  Http out;
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": no reply";
    return out;
  }
  out.status = res->status;
  out.raw = *res;
  out.body = json::parse(res->body, nullptr, false);
  return out;
}

inline Http post(int port, const std::string& path, const json& body, const std::string& token = {}) {
  return call(port, "POST", path, body.dump(), token);
}

inline std::string writeSeed(const testsupport::TempDir& dir, const json& seed, const std::string& name = "seed.json") {
  std::string path = dir.file(name);
  FILE* f = fopen(path.c_str(), "w");
  std::string text = seed.dump(2);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

inline std::string decodedKey(const std::string& base32) {
  auto key = relay::totp::base32Decode(base32);
  EXPECT_TRUE(key.has_value()) << base32;
  return key.value_or("");
}

inline std::int64_t now() { return std::time(nullptr); }

// The current authenticator code for a base32 secret; `steps` moves it that many 30 s steps on.
inline std::string codeFor(const std::string& secret, int steps = 0) {
  return relay::totp::codeAt(decodedKey(secret), now() + steps * relay::totp::kStepSeconds);
}

// A six-digit code that the relay's window (previous, current and next step) cannot accept.
inline std::string wrongCodeFor(const std::string& secret) {
  std::vector<std::string> window{codeFor(secret, -1), codeFor(secret, 0), codeFor(secret, 1)};
  for (int n = 0;; ++n) {
    std::string c = std::to_string(100000 + n * 7919 % 900000);
    if (std::find(window.begin(), window.end(), c) == window.end()) return c;
  }
}

// Signs in an account that may skip enrolment; the bearer token.
inline std::string signInSkipping(int port, const std::string& email, const std::string& password) {
  auto step = post(port, "/remote/api/auth/login", {{"email", email}, {"password", password}});
  EXPECT_EQ(step.status, 200) << step.raw.body;
  auto done = post(port, "/remote/api/auth/verify",
                   {{"ticket", step.body.value("ticket", "")}, {"code", ""}, {"skipSetup", true}});
  EXPECT_EQ(done.status, 200) << done.raw.body;
  return done.body.value("token", "");
}

// Signs in an enrolled account with the code of the given step offset.
inline std::string signInWithCode(int port, const std::string& email, const std::string& password,
                                  const std::string& secret, int steps = 0) {
  auto step = post(port, "/remote/api/auth/login", {{"email", email}, {"password", password}});
  EXPECT_EQ(step.status, 200) << step.raw.body;
  auto done = post(port, "/remote/api/auth/verify",
                   {{"ticket", step.body.value("ticket", "")}, {"code", codeFor(secret, steps)}, {"skipSetup", false}});
  EXPECT_EQ(done.status, 200) << done.raw.body;
  return done.body.value("token", "");
}

// ---- WebSockets ----

inline std::unique_ptr<ws::Client> connectWs(const std::string& url, ws::Client::Options options = {}) {
  auto c = std::make_unique<ws::Client>();
  auto connected = c->connect(url, 10s, options);
  EXPECT_TRUE(connected.has_value()) << url << ": " << (connected ? "" : connected.error());
  return c;
}

// The next message, which must be text holding a JSON object.
inline json readJson(ws::Client& c, std::chrono::milliseconds timeout = 10s) {
  auto r = c.read(timeout);
  if (r.status != ws::ReadStatus::message) {
    ADD_FAILURE() << "expected a message, got " << (r.status == ws::ReadStatus::closed ? "close" : "timeout");
    return json();
  }
  EXPECT_FALSE(r.message.binary);
  return json::parse(r.message.data, nullptr, false);
}

inline std::string readRaw(ws::Client& c, bool binary, std::chrono::milliseconds timeout = 10s) {
  auto r = c.read(timeout);
  if (r.status != ws::ReadStatus::message) {
    ADD_FAILURE() << "expected a message, got " << (r.status == ws::ReadStatus::closed ? "close" : "timeout");
    return {};
  }
  EXPECT_EQ(r.message.binary, binary);
  return r.message.data;
}

// Byte strings compared without printing megabytes of binary on a mismatch.
inline ::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << ", first difference at byte " << at;
}

// Waits for the connection to end; the close code (0 when it dropped without one), -1 on timeout or when
// a message came first.
inline int readClose(ws::Client& c, std::chrono::milliseconds timeout = 10s) {
  auto r = c.read(timeout);
  if (r.status == ws::ReadStatus::message) {
    ADD_FAILURE() << "expected the close, got a message: " << r.message.data.substr(0, 200);
    return -1;
  }
  if (r.status == ws::ReadStatus::timeout) {
    ADD_FAILURE() << "expected the close, got a timeout";
    return -1;
  }
  return r.closeCode;
}

}  // namespace relaytest
