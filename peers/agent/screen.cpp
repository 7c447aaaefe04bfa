#include "agent/screen.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/frame_code.h"

namespace agent {
namespace {

std::string wallClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

ScreenStream::ScreenStream(boost::asio::io_context& io, const AgentProfile& profile, const DesktopState& desktop,
                           SessionPort& port)
    : profile_(profile), desktop_(desktop), port_(port), timer_(io), frames_(io, [this] { pump(); }) {}

void ScreenStream::start() {
  streaming_ = true;
  sessionStart_ = Clock::now();
  lastFrame_ = {};
  frames_.reset();
  sendScreen();
  pump();
}

void ScreenStream::stop() {
  streaming_ = false;
  ++run_;
  timer_.cancel();
  frames_.reset();
  inflight_ = 0;
}

void ScreenStream::onAck() {
  ++acks_;
  if (inflight_ > 0) --inflight_;
  port_.record("ack", {{"inflight", inflight_}});
  pump();
}

void ScreenStream::onMonitor(const nlohmann::json& m) {
  int i = m.contains("monitor") && m["monitor"].is_number_integer() ? m["monitor"].get<int>() : -1;
  if (i < 0 || i >= profile_.monitors) {
    port_.record("ignored", {{"type", "monitor"}, {"monitor", m.value("monitor", nlohmann::json())}});
    return;
  }
  monitor_ = i;
  port_.record("monitor", {{"monitor", i}});
  // Frames made for the old monitor must not follow the new screen report.
  frames_.reset();
  sendScreen();
  pump();
}

void ScreenStream::screenChanged() {
  monitor_ = std::min(monitor_, profile_.monitors - 1);
  if (!streaming_) return;
  frames_.reset();
  sendScreen();
  pump();
}

void ScreenStream::describe(nlohmann::ordered_json& s) const {
  s["monitor"] = monitor_;
  s["inflight"] = inflight_;
  s["framesSent"] = framesSent_;
  s["framesStale"] = frames_.staleDropped();
  s["frameDepth"] = frames_.depth();
  s["acks"] = acks_;
}

void ScreenStream::sendScreen() {
  nlohmann::ordered_json report{{"type", "screen"},
                                {"width", profile_.width},
                                {"height", profile_.height},
                                {"platform", profile_.platform},
                                {"caps", profile_.caps},
                                {"monitors", profile_.monitors},
                                {"monitor", monitor_}};
  if (auto lie = profile_.misbehave.monitors) {
    report["monitors"] = *lie;
    report["monitor"] = *lie;
    port_.record("misbehave", {{"what", "monitors"}, {"monitors", *lie}});
  }
  port_.sendSealedJson(report);
  port_.record("screen", {{"width", profile_.width}, {"height", profile_.height}, {"monitor", monitor_}, {"monitors", profile_.monitors}});
}

void ScreenStream::pump() {
  if (!streaming_) return;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1000000 / profile_.fps));
  const auto run = run_;
  for (;;) {
    auto now = Clock::now();
    auto due = lastFrame_ + interval;
    bool room = inflight_ < profile_.inflight;
    bool turn = room && now >= due;
    if (turn) {
      if (auto frame = frames_.take(now, interval)) {
        lastFrame_ = now;
        send(std::move(*frame), now);
        if (!streaming_ || run != run_) return;  // the connection went away while sending
        continue;
      }
    }
    // Frames are made while earlier ones are in flight, so that one is ready when an ack makes room.
    auto orderAt = frames_.fill([this] { return order(); }, now, due, turn);
    std::optional<Clock::time_point> wake = orderAt;
    if (room && !turn) wake = std::min(wake.value_or(due), due);
    if (wake) {
      timer_.expires_at(*wake);
      timer_.async_wait([this, run](const boost::system::error_code& ec) {
        if (ec || run != run_) return;
        pump();
      });
    }
    return;
  }
}

FrameOrder ScreenStream::order() const {
  FrameOrder o;
  o.desktop = desktop_;
  o.desktop.monitor = monitor_;
  o.desktop.monitors = profile_.monitors;
  o.width = profile_.width;
  o.height = profile_.height;
  o.quality = profile_.quality;
  o.seconds = std::chrono::duration<double>(Clock::now() - sessionStart_).count();
  o.clock = wallClock();
  o.frameCode = profile_.frameCode;
  return o;
}

void ScreenStream::send(PreparedFrame frame, Clock::time_point now) {
  std::string payload;
  if (profile_.misbehave.notJpeg && !badFrameSent_) {
    badFrameSent_ = true;
    payload = "this is not a JPEG image";
    port_.record("misbehave", {{"what", "not-jpeg"}});
  } else if (!frame.jpeg) {
    port_.record("jpeg_failed");
    return;
  } else {
    payload = std::move(*frame.jpeg);
  }
  ++inflight_;
  ++framesSent_;
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - frame.ordered).count();
  nlohmann::ordered_json fields{{"n", framesSent_}, {"bytes", payload.size()}, {"inflight", inflight_}, {"ageMs", age}, {"inputs", frame.inputs}};
  if (profile_.frameCode) {
    // The number the picture carries, and when the desktop it shows was taken (the monotonic clock,
    // which a display probe on this machine reads too).
    fields["code"] = frame.seq & framecode::kMask;
    fields["takenUs"] = std::chrono::duration_cast<std::chrono::microseconds>(frame.ordered.time_since_epoch()).count();
  }
  port_.record("frame", std::move(fields));
  port_.sendSealed(secure::kindFrame, payload);
}

}  // namespace agent
