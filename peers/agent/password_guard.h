#pragma once
// The session password and the guesses against it, as the agent's own window keeps them: a viewer whose
// confirmation tag does not match has guessed wrong; `guessLimit` wrong guesses in a row lock the
// password, and `lockoutMs` later a new one is shown. A right guess clears the count.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "agent/config.h"

namespace agent {

class PasswordGuard {
 public:
  using Record = std::function<void(const std::string& event, nlohmann::ordered_json fields)>;
  // `profile` holds the password, the limit and the lock-out; `display` gets the lines the computer's
  // screen would show.
  PasswordGuard(boost::asio::io_context& io, AgentProfile& profile, std::ostream& display, Record record);

  const std::string& password() const { return profile_.password; }
  bool locked() const { return locked_; }
  int failures() const { return failures_; }

  // One more wrong guess; true when that reached the limit (the caller refuses the viewer, then lock()).
  bool wrongGuess();
  void rightGuess() { failures_ = 0; }
  // Locks the password until the lock-out ends with renew().
  void lock();
  // A new password, different from the old one; the count and the lock are cleared.
  void renew();

 private:
  AgentProfile& profile_;
  std::ostream& display_;
  Record record_;
  int failures_ = 0;
  bool locked_ = false;
  boost::asio::steady_timer lockout_;
};

}  // namespace agent
