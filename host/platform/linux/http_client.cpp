// Linux HTTPS client: one libcurl multi handle for the whole process, driven by one worker thread.
//
// Callers on any thread hand a prepared transfer to the worker and block until it ends. Because every
// transfer runs inside the same multi handle, they all share its connection cache (keep-alive reuse to the
// relay) and its DNS cache. Cancellation raises a flag and wakes the worker with curl_multi_wakeup, so an
// abandoned call ends at once instead of at libcurl's next progress tick (about once a second while no
// data flows).
//
// Only the worker thread touches the multi handle and the easy handles once they are submitted; the
// transfer's result fields are written by the worker and read by the caller after `done`, under the
// transfer's mutex.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "build_settings.h"
#include "platform/platform.h"
#include "textutil.h"

namespace platform {
namespace {

// Idle connections kept for reuse. The host talks to one relay and, at start, one download server.
constexpr long kMaxCachedConnections = 16;
// Redirects followed when the caller asks for it (the update offer).
constexpr long kMaxRedirects = 10;
// How long the worker sleeps when libcurl has no timer of its own; any submission or cancellation wakes
// it earlier.
constexpr int kIdlePollMs = 1000;

// A header field that would let its text end the line it sits on is refused rather than sent: the values
// come from other peers (the bearer token is the relay's), and a line break would smuggle headers in.
bool headerFieldValid(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool urlValid(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return ok;
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string requestBody;
  std::size_t maxBody = 0;
  bool followRedirects = false;

  // Written by libcurl's callbacks on the worker thread.
  int status = 0;
  bool headComplete = false;  // the head of a final (non-1xx) reply has been read
  bool contentTypeSeen = false;
  std::string contentType;
  std::string body;
  bool cut = false;  // the body reached maxBody and the rest was refused
  std::function<void(std::size_t)> onProgress;

  std::atomic<bool> cancelRequested{false};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  CURLcode code = CURLE_OK;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new reply begins: an interim 1xx, the reply to a followed redirect, or the final one.
    t->status = 0;
    t->headComplete = false;
    t->contentTypeSeen = false;
    t->contentType.clear();
    t->body.clear();
    t->cut = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1, digits = 0;
      for (; i < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[i])); ++i, ++digits)
        code = code * 10 + (line[i] - '0');
      if (digits == 3) t->status = code;
    }
    return len;
  }
  if (t->headComplete) return len;  // trailers after a chunked body carry nothing we pass on
  if (line.empty()) {
    if (t->status >= 200) {
      t->headComplete = true;
      if (t->onProgress) t->onProgress(0);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && !t->contentTypeSeen &&
      textutil::equalsIgnoreCase(textutil::trim(line.substr(0, colon)), "Content-Type")) {
    t->contentTypeSeen = true;
    t->contentType = std::string(textutil::trim(line.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  size_t room = t->maxBody - std::min(t->maxBody, t->body.size());
  if (len > room) {
    // Keep what fits and stop the transfer: reading the rest of an oversized reply only to throw it
    // away would hold the call (and its time limit) for nothing.
    t->body.append(data, room);
    t->cut = true;
    if (t->onProgress) t->onProgress(t->body.size());
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  if (t->onProgress) t->onProgress(t->body.size());
  return len;
}

class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    std::thread([this] { run(); }).detach();
  }

  // The client lives for the whole process: it is never destroyed, so a call still running while the
  // process ends never touches a torn-down multi handle.
  static Client& instance() {
    static Client* c = new Client();
    return *c;
  }

  void submit(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

  void wake() { curl_multi_wakeup(multi_); }

 private:
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mu_);
        incoming.swap(pending_);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, CURLE_FAILED_INIT, false, /*added=*/false);
          continue;
        }
        active_.emplace(t->easy, t);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);

      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        active_.erase(it);
        finish(t, msg->data.result, false, true);
      }

      for (auto it = active_.begin(); it != active_.end();) {
        if (it->second->cancelRequested.load()) {
          auto t = it->second;
          it = active_.erase(it);
          finish(t, CURLE_ABORTED_BY_CALLBACK, true, true);
        } else {
          ++it;
        }
      }

      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  // Detaches the easy handle (an unfinished transfer's connection is closed, so the peer sees the call
  // end) and wakes the caller.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, bool cancelled, bool added) {
    if (added) curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    {
      std::lock_guard lock(t->mu);
      t->code = code;
      t->cancelled = cancelled;
      t->done = true;
    }
    t->cv.notify_all();
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker thread only
};

bool hasHeader(const std::vector<HttpHeader>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const HttpHeader& h) { return textutil::equalsIgnoreCase(h.name, name); });
}

// Methods whose requests carry a body by convention: sent with "Content-Length: 0" when empty, so that
// servers waiting for a length do not hang.
bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Prepares the easy handle; false when the request cannot be expressed.
bool prepare(Transfer& t, const HttpRequest& req) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  long ms = static_cast<long>(std::max<long long>(1, req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // No CURLOPT_ACCEPT_ENCODING: replies pass through byte for byte, so nothing may ask for compression.
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  std::string ua = std::string("tessary-tech/") + settings::appVersion;
  curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());  // libcurl copies option strings

  const std::string& m = req.method;
  bool withBody = req.body.has_value() || methodExpectsBody(m);
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    withBody = false;
  } else if (withBody) {
    t.requestBody = req.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.requestBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // The headers on the wire are the caller's, plus Host, Content-Length and User-Agent. An empty value
  // removes what libcurl would add by itself: the interim-reply handshake (which costs a round trip or a
  // one-second wait), its catch-all Accept, and its form content type for bodies.
  for (auto& h : req.headers) {
    if (!headerFieldValid(h)) return false;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (!hasHeader(req.headers, "Accept")) t.headers = curl_slist_append(t.headers, "Accept:");
  if (withBody && !hasHeader(req.headers, "Content-Type"))
    t.headers = curl_slist_append(t.headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return true;
}

HttpError failureBeforeHead(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Timeout;
    case CURLE_URL_MALFORMAT:
      return HttpError::BadUrl;
    default:
      return HttpError::Connect;
  }
}

}  // namespace

HttpResult httpSend(const HttpRequest& request) {
  if (request.method.empty() || !urlValid(request.url)) return std::unexpected(HttpError::BadUrl);
  if (request.cancel && request.cancel->cancelled()) return std::unexpected(HttpError::Cancelled);

  Client& client = Client::instance();
  auto t = std::make_shared<Transfer>();
  t->maxBody = request.maxBody;
  t->followRedirects = request.followRedirects;
  t->onProgress = request.onProgress;
  t->easy = curl_easy_init();
  if (!t->easy) return std::unexpected(HttpError::Connect);
  if (!prepare(*t, request)) {
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    return std::unexpected(HttpError::BadUrl);
  }

  {
    // The callback may run after this scope has been left (see Cancel::unsubscribe), so it owns the
    // transfer; the client is never destroyed.
    CancelSubscription sub(request.cancel, [t, &client] {
      t->cancelRequested.store(true);
      client.wake();
    });
    client.submit(t);
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
  }

  std::lock_guard lock(t->mu);
  if (!t->headComplete) return std::unexpected(t->cancelled ? HttpError::Cancelled : failureBeforeHead(t->code));
  HttpReply reply;
  reply.status = t->status;
  reply.contentType = std::move(t->contentType);
  reply.body = std::move(t->body);
  reply.bodyComplete = !t->cancelled && t->code == CURLE_OK && !t->cut;
  return reply;
}

}  // namespace platform
