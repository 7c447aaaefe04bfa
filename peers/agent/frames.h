#pragma once
// Frames made ahead of the viewer's acknowledgements. Painting and encoding a desktop takes longer than
// a frame's turn at high resolutions, so the I/O thread hands a copy of the desktop to a worker thread
// while earlier frames are still in flight, and gets the JPEG back on the I/O thread, ready to seal the
// moment an acknowledgement makes room. Sending stays on the I/O thread, and with it the rule of how
// many frames may be unacknowledged.
//
// What the pipeline decides, all on the I/O thread:
//   - when to order a frame: just in time for the rate limit's turn, or halfway to the ack that the pace
//     of the last frames predicts; at once when a turn is already waiting;
//   - how many frames to keep ready or being made (its depth): one more after a turn found nothing ready
//     although frames were being made as fast as it allowed, one fewer once the turns come far enough
//     apart for one fewer to keep up; at most one per worker;
//   - which frame goes next: the oldest ready one, unless it has waited longer than one frame interval,
//     in which case it is dropped and a fresh one painted, so that the clock and the moving tile never
//     lag behind;
//   - which frames are worthless: those ordered before a reset (a new session, a changed screen or
//     monitor), and one that finishes after a newer one was sent.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/desktop.h"

namespace agent {

// Everything one frame shows, copied on the I/O thread: workers never read state that input changes.
struct FrameOrder {
  DesktopState desktop;
  int width = 0, height = 0, quality = 70;
  double seconds = 0;  // since the session started, which places the moving tile
  std::string clock;   // the taskbar's wall-clock time
  bool frameCode = false;  // draw the frame's number (its seq) as a code
};

struct PreparedFrame {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seq = 0;
  Clock::time_point ordered, ready;
  std::uint64_t inputs = 0;         // input messages the desktop had replayed when it was taken
  std::optional<std::string> jpeg;  // empty when encoding failed
};

class FramePipeline {
 public:
  using Clock = std::chrono::steady_clock;

  // `arrived` runs on `io` whenever a frame ordered since the last reset is ready.
  FramePipeline(boost::asio::io_context& io, std::function<void()> arrived);
  // Waits for the frames still being made (each takes some milliseconds).
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Forgets every frame ready or being made.
  void reset();

  // Orders a frame if fewer than `depth` are ready or being made and its time has come. `due` is when
  // the rate limit lets the next frame go; `turnWaiting` says that a turn has come and found nothing
  // ready. Returns when to call again if an order was held back.
  std::optional<Clock::time_point> fill(const std::function<FrameOrder()>& snapshot, Clock::time_point now,
                                        Clock::time_point due, bool turnWaiting);

  // The next frame to send, or nullopt when none is ready. `minInterval` is the rate limit's interval.
  std::optional<PreparedFrame> take(Clock::time_point now, Clock::duration minInterval);

  int depth() const { return depth_; }
  std::uint64_t staleDropped() const { return stale_; }

  // Worker threads shared by every computer of this process.
  static unsigned workers();

 private:
  struct Shared;
  void arrive(PreparedFrame f, std::uint64_t epoch);

  boost::asio::io_context& io_;
  std::function<void()> arrived_;
  std::shared_ptr<Shared> shared_;
  std::deque<PreparedFrame> ready_;  // in order of seq
  int making_ = 0;                   // orders of this epoch not back yet
  int depth_ = 1;
  bool heldBack_ = false;       // an order is being held back, to be just in time or spread out
  bool lastOrderHeld_ = false;  // the last order placed had been held back
  Clock::time_point lastOrderedAt_{};
  bool starving_ = false;  // a turn found nothing ready while frames were made as fast as depth allows
  std::uint64_t epoch_ = 0;
  std::uint64_t nextSeq_ = 0, lastTaken_ = 0;
  bool takenAny_ = false;
  Clock::time_point lastTakenAt_{};
  Clock::duration gap_{};         // between frames sent, smoothed
  Clock::duration makingTime_{};  // from order to ready, smoothed
  std::uint64_t stale_ = 0;
};

}  // namespace agent
