#pragma once
// The remote screen during a session: the "screen" report (size, platform, capabilities, monitors), and
// the frames, paced by the viewer's acknowledgements (at most `inflight` unacknowledged) and by the rate
// limit (`fps`), made ahead on worker threads (agent/frames.h) so that one is ready when an
// acknowledgement makes room. Everything here runs on the io thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/frames.h"
#include "agent/session_port.h"

namespace agent {

class ScreenStream {
 public:
  ScreenStream(boost::asio::io_context& io, const AgentProfile& profile, const DesktopState& desktop, SessionPort& port);

  // The session is approved: the screen report goes out, then the first frame.
  void start();
  // The session ended: no frame is made or sent any more; none is in flight.
  void stop();

  void onAck();
  // The viewer picks a monitor ("monitor" message).
  void onMonitor(const nlohmann::json& m);
  // The profile's screen changed (size, monitors, platform, capabilities): the monitor stays within the
  // new count and, while streaming, a new report and fresh frames follow.
  void screenChanged();

  int monitor() const { return monitor_; }
  // The counters the control port shows.
  void describe(nlohmann::ordered_json& state) const;

 private:
  using Clock = std::chrono::steady_clock;
  void sendScreen();
  void pump();
  FrameOrder order() const;
  void send(PreparedFrame frame, Clock::time_point now);

  const AgentProfile& profile_;
  const DesktopState& desktop_;
  SessionPort& port_;
  bool streaming_ = false;
  std::uint64_t run_ = 0;  // changes at every stop(), so that late timers know they are stale
  int monitor_ = 0;
  int inflight_ = 0;
  std::uint64_t framesSent_ = 0, acks_ = 0;
  bool badFrameSent_ = false;
  Clock::time_point sessionStart_, lastFrame_;
  boost::asio::steady_timer timer_;  // the next frame's turn, or the moment to order it
  FramePipeline frames_;
};

}  // namespace agent
