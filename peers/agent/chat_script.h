#pragma once
// The person at a simulated computer answers the technician's chat from a short script, a moment after
// each message, in order, so that a chat can be seen going both ways without anyone at the keyboard.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace agent {

// The answer to one message of the technician.
std::string scriptedReply(const std::string& message);

class ChatScript {
 public:
  // `say` sends one answer as the person's chat message.
  ChatScript(boost::asio::io_context& io, std::function<void(const std::string&)> say,
             std::chrono::milliseconds delay = std::chrono::milliseconds(700));
  void heard(const std::string& message);
  // The session is over: answers still to come are dropped.
  void stop();

 private:
  void next();
  boost::asio::steady_timer timer_;
  std::function<void(const std::string&)> say_;
  std::chrono::milliseconds delay_;
  std::deque<std::string> pending_;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
};

}  // namespace agent
