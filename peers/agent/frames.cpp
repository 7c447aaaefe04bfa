#include "agent/frames.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

// Leave a core to the I/O thread (and the relay and browser on a developer's machine); more than four
// workers would only help desktops far beyond 4K.
unsigned workerCount() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 4u);
}

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(workerCount());
  return p;
}

template <class D>
D smooth(D current, D sample) {
  if (current == D::zero()) return sample;
  return current + (sample - current) / 4;
}

}  // namespace

// What the workers share with the pipeline: whether it still wants their frames, and how many are
// being made, so that its destructor can wait for them.
struct FramePipeline::Shared {
  std::atomic<bool> alive{true};
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

unsigned FramePipeline::workers() { return workerCount(); }

FramePipeline::FramePipeline(boost::asio::io_context& io, std::function<void()> arrived)
    : io_(io), arrived_(std::move(arrived)), shared_(std::make_shared<Shared>()) {}

FramePipeline::~FramePipeline() {
  shared_->alive = false;
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

void FramePipeline::reset() {
  ++epoch_;
  ready_.clear();
  making_ = 0;
  depth_ = 1;
  heldBack_ = lastOrderHeld_ = starving_ = false;
  takenAny_ = false;
  lastTakenAt_ = {};
  gap_ = {};
}

std::optional<FramePipeline::Clock::time_point> FramePipeline::fill(const std::function<FrameOrder()>& snapshot,
                                                                    Clock::time_point now, Clock::time_point due,
                                                                    bool turnWaiting) {
  if (making_ + static_cast<int>(ready_.size()) >= depth_) return std::nullopt;
  std::optional<Clock::time_point> start;
  if (making_ > 0) {
    // Frames made side by side are spread over the time one takes, so that each shows another moment.
    start = lastOrderedAt_ + makingTime_ / depth_;
  } else if (ready_.empty() && !turnWaiting) {
    // The next frame is painted shortly before its turn, so that it shows the desktop as it is when it
    // goes out: just in time for the rate limit's turn, or halfway to the ack that the pace of the last
    // frames predicts (acks come early as often as late, and a frame that is not ready costs its turn).
    auto turn = takenAny_ ? std::max(due, lastTakenAt_ + gap_ / 2) : due;
    start = turn - (makingTime_ * 3 / 2 + 1ms);
  }
  if (start && now < *start) {
    heldBack_ = true;
    return start;
  }
  lastOrderHeld_ = heldBack_;
  heldBack_ = false;
  lastOrderedAt_ = now;

  PreparedFrame frame;
  frame.seq = ++nextSeq_;
  frame.ordered = now;
  ++making_;
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->running;
  }
  // The guard keeps the io_context running until the frame is back.
  boost::asio::post(pool(), [shared = shared_, io = &io_, work = boost::asio::make_work_guard(io_), self = this,
                             epoch = epoch_, order = snapshot(), frame = std::move(frame)]() mutable {
    // Each worker keeps its own encoder (a compressor handle serves one thread at a time) and its own
    // pixel buffer, painted over frame after frame.
    thread_local JpegEncoder jpeg;
    thread_local std::vector<std::uint8_t> pixels;
    frame.inputs = order.desktop.inputs;
    pixels = paintDesktop(order.desktop, order.width, order.height, order.seconds, order.clock, std::move(pixels));
    if (order.frameCode) paintFrameCode(pixels, order.width, order.height, static_cast<std::uint32_t>(frame.seq));
    frame.jpeg = jpeg.encode(pixels, order.width, order.height, order.quality);
    frame.ready = Clock::now();
    boost::asio::post(*io, [shared, self, epoch, frame = std::move(frame)]() mutable {
      if (shared->alive) self->arrive(std::move(frame), epoch);
    });
    work.reset();
    // Counted down only after the post: the io_context outlives every pipeline, which waits for this.
    std::lock_guard lock(shared->mu);
    if (--shared->running == 0) shared->idle.notify_all();
  });
  return std::nullopt;
}

void FramePipeline::arrive(PreparedFrame f, std::uint64_t epoch) {
  if (epoch != epoch_) return;
  --making_;
  makingTime_ = smooth(makingTime_, f.ready - f.ordered);
  // A frame overtaken by a newer one that already went out would move the picture backwards.
  if (takenAny_ && f.seq < lastTaken_) return;
  auto at = std::find_if(ready_.begin(), ready_.end(), [&](const PreparedFrame& r) { return r.seq > f.seq; });
  ready_.insert(at, std::move(f));
  if (starving_) {
    starving_ = false;
    depth_ = std::min(depth_ + 1, static_cast<int>(workers()));
  }
  arrived_();
}

std::optional<PreparedFrame> FramePipeline::take(Clock::time_point now, Clock::duration minInterval) {
  auto interval = std::max(minInterval, gap_);
  bool dropped = false;
  while (!ready_.empty() && now - ready_.front().ready > interval) {
    ready_.pop_front();
    ++stale_;
    dropped = true;
  }
  if (ready_.empty()) {
    // Only a shortfall of depth counts: not the first frame, not a frame dropped as stale just now, and
    // not an order held back to be just in time that the turn overtook.
    if (takenAny_ && !dropped && making_ > 0 && !lastOrderHeld_) starving_ = true;
    return std::nullopt;
  }
  PreparedFrame f = std::move(ready_.front());
  ready_.pop_front();
  if (takenAny_) gap_ = smooth(gap_, now - lastTakenAt_);
  lastTakenAt_ = now;
  lastTaken_ = f.seq;
  takenAny_ = true;
  starving_ = false;
  // One frame fewer in the making still keeps up when the turns come further apart than a frame takes,
  // with a margin against the making time's spikes. (A stale frame says less: it may only have waited
  // out a late ack.)
  if (depth_ > 1 && gap_ * (depth_ - 1) > makingTime_ * 6 / 5) --depth_;
  return f;
}

}  // namespace agent
