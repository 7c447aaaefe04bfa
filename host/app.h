#pragma once
// The host's one shared record. `relay`, `key` and `listenHost` are written once before the server starts
// and read without the lock afterwards; `token` and `lastUI` are read and written only under `mu`, which
// is never held while talking to the relay or touching a file; `quit` is raised at most once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "token_store.h"

using MonoClock = std::chrono::steady_clock;

// One-shot signal: raise() takes effect once; waiters wake when it is raised.
class QuitSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // True when raised before the deadline.
  bool waitUntil(MonoClock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

struct App {
  std::string relay;  // the -relay value without trailing "/"
  std::string key;    // the local key: 48 lowercase hex characters
  // The host part of the address the server listens on, as the launch address names it ("127.0.0.1",
  // "::1", "127.0.0.2"): the browser sends it in the Host of every call of the pages, so the loopback
  // guard lets it pass beside "127.0.0.1" and "localhost". Empty: those two alone.
  std::string listenHost;

  std::mutex mu;
  std::string token;            // bearer token; empty means signed out
  MonoClock::time_point lastUI; // start, then the last request that passed the local-key gate

  QuitSignal quit;  // raised through its own once-guard by POST /local/exit

  // Run once, outside `mu`, after the first request that passed the local-key gate: a page is up. Set
  // before the server starts and only read afterwards.
  std::function<void()> onFirstUI;
  std::once_flag firstUI;

  // What the host does outside itself: the HTTPS exchange with the relay, the stored sign-in, the clock
  // that activity is measured on. The product's by default; tests and the fuzzing targets hand in their
  // own. Set before the server starts and only read afterwards.
  std::function<platform::HttpResult(const platform::HttpRequest&)> send = platform::httpSend;
  TokenStore tokens = fileTokenStore();
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };
};
