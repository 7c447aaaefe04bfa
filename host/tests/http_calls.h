#pragma once
// Small helpers of the HTTPS client tests (the shared ones and the Windows ones).
#include <chrono>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace httptest {

// A GET of `url` with a time limit that a busy test machine does not reach.
inline platform::HttpRequest get(const std::string& url) {
  platform::HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout = std::chrono::seconds(10);
  return r;
}

// Why the call produced no reply; nullopt when it did.
inline std::optional<platform::HttpError> failure(const platform::HttpResult& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace httptest
