#pragma once
// The handler behind every /api/ route: forwards the page's call to the relay's REST API with the bearer
// token and passes the reply back. It is also where the running host learns a new token (the code check)
// and forgets the one it holds (sign-out, or the relay rejecting it).
#include <chrono>
#include <cstddef>
#include <string>

#include "app.h"
#include "http/message.h"

// The REST base of a relay URL: its scheme "wss://" -> "https://" or "ws://" -> "http://" (the rest, path
// included, as it is), trailing "/" removed.
std::string apiBase(const std::string& relay);

// The limits of one forwarded call. The defaults are the product's; tests shorten the time limits.
struct ProxyLimits {
  std::size_t requestBody = 65536;     // the page's body is cut here without notice
  std::size_t replyBody = 4194304;     // the relay's body is cut here without notice
  std::chrono::milliseconds call{20000};       // every path but the assistant, the whole exchange
  std::chrono::milliseconds assistant{55000};  // exactly "/api/assistant": its answers take long
};

// The limits in force: the product's, or a test's shorter time limit of the assistant
// (TESSARY_ASSISTANT_MS, see test_settings.h), so that it can watch it run out.
ProxyLimits proxyLimits();

// The first form forwards with proxyLimits().
void proxy(App& a, const http::Request& r, http::Response& w);
void proxy(App& a, const http::Request& r, http::Response& w, const ProxyLimits& limits);
