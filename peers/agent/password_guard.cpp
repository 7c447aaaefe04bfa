/*
 * Counts wrong guesses against the password in the shared profile. The caller locks when
 * wrongGuess() says so; a timer then runs renew(), which replaces the password and clears count
 * and lock.
 */
#include "agent/password_guard.h"

namespace agent {

PasswordGuard::PasswordGuard(boost::asio::io_context& io, AgentProfile& profile, std::ostream& display, Record record)
    : profile_(profile), display_(display), record_(std::move(record)), lockout_(io) {}

bool PasswordGuard::wrongGuess() { return ++failures_ >= profile_.guessLimit; }

void PasswordGuard::lock() {
  locked_ = true;
  record_("locked", {{"failures", failures_}, {"lockoutMs", profile_.lockoutMs}});
  display_ << "AGENT " << profile_.id << " locked after " << failures_ << " wrong passwords" << std::endl;
  lockout_.expires_after(std::chrono::milliseconds(profile_.lockoutMs));
  lockout_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelled, by renew() or because the guard is being destroyed, so `this` is left alone.
    if (ec) return;
    renew();
  });
}

void PasswordGuard::renew() {
  std::string next;
  // Drawn again on a repeat, so the new password always differs from the old.
  do next = randomPassword();
  while (next == profile_.password);
  profile_.password = next;
  failures_ = 0;
  locked_ = false;
  lockout_.cancel();
  record_("password_renewed", nlohmann::ordered_json::object());
  display_ << "AGENT " << profile_.id << " password " << profile_.password << std::endl;
}

}  // namespace agent
