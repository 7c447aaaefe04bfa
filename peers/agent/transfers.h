#pragma once
// Files both ways between a viewer and one simulated computer, and the listings of its folders, as the
// agent contract gives them: `file` (begin → ready, one `ack` per piece, end → done, or error; cancel),
// `fs` (list → the listing, or error) and `download` (get → begin, pieces paced by the viewer's acks,
// end, or error; cancel). Everything stays inside the computer's sandbox. A piece the viewer sends out
// of turn (no file announced, after the end or a cancel), larger than a viewer's piece may be, or past
// the announced size is refused with a `file` error; nothing a viewer sends can crash it.
//
// It knows nothing of the channel: the computer hands it the opened messages and gives it hooks to
// answer through, to record what happens and to show the transfer on its desktop.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/sandbox.h"
#include "common/digest.h"

namespace agent {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The most bytes a viewer puts into one piece of an upload.
inline constexpr std::size_t kMaxUploadPiece = 256 * 1024;

// A download's window (the session window's catalogue calls it downloadWindow): the largest it grows
// to, the least it keeps, and the milliseconds of queue it allows beyond one round trip.
inline constexpr std::size_t kDownloadWindowMost = 16u << 20;
inline constexpr std::size_t kDownloadWindowLeast = 512u << 10;
inline constexpr double kDownloadQueueMs = 4;

// How many bytes of a transfer may wait for the other side's acknowledgement, sized to the link as the
// session window sizes an upload's: the fastest rate at which the last pieces were acknowledged, times
// the shortest round trip of a piece plus the queue allowed, within the least and the largest size.
// While the window is what holds the transfer back, acknowledgements come within the shortest round
// trip and show the window's own rate, so it grows; once a queue builds on the way, round trips
// lengthen, the rate stops growing, and the window settles at what one round trip carries plus that
// much queue, which is what the frames and replies behind the pieces wait for.
class LinkWindow {
 public:
  LinkWindow(std::size_t least, std::size_t most, double queueMs, SteadyClock now);

  std::size_t bytes() const { return bytes_; }
  // A piece that ends at `end` has gone out, when `acked` bytes had been acknowledged.
  void sent(std::uint64_t end, std::uint64_t acked);
  // The other side has acknowledged `acked` bytes.
  void acknowledged(std::uint64_t acked);

 private:
  struct Flight {
    std::uint64_t end;
    std::chrono::steady_clock::time_point at;
    std::uint64_t acked;
  };
  std::size_t least_, most_;
  double queueMs_;
  SteadyClock now_;
  std::size_t bytes_;
  double shortestMs_;
  std::chrono::steady_clock::time_point shortestAt_{};
  std::deque<double> rates_;  // bytes a millisecond
  std::deque<Flight> flights_;
};

struct TransferSettings {
  std::size_t pieceSize = 256 * 1024;              // bytes per download piece
  std::size_t downloadWindow = kDownloadWindowMost;  // the largest a download's window grows to
  std::uint64_t maxUpload = 4ull << 30;            // largest file accepted
  bool namelessDownloads = false;                  // misbehaving: a download's begin names no file
  // Misbehaving as well (agent/config.h tells each): names with U+202E, a second begin naming another
  // file, a declared size that is not the file's, malformed and surplus listing entries.
  bool bidiNames = false;
  bool secondBegin = false;
  std::optional<std::uint64_t> declareSize{};
  bool badEntries = false;
  std::uint64_t extraEntries = 0;
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };  // a test's own clock
};

struct TransferHooks {
  std::function<void(const nlohmann::ordered_json&)> sendJson;  // a sealed JSON message to the viewer
  std::function<void(std::string_view)> sendPiece;              // a sealed file piece to the viewer
  std::function<void(const std::string&, nlohmann::ordered_json)> record;
  std::function<void(const std::string&)> show;                 // the desktop's transfer line ("" clears it)
  std::function<bool(const std::string&)> hasCap;
  // What a transfer came to (stored, refused, failed, cancelled, a download's end): recorded to be kept
  // however many events follow. Without it, it is recorded as any other event.
  std::function<void(const std::string&, nlohmann::ordered_json)> outcome;
};

class Transfers {
 public:
  Transfers(const Sandbox& sandbox, TransferSettings settings, TransferHooks hooks);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  void onFile(const nlohmann::json& m);
  void onFilePiece(std::string_view bytes);
  void onFs(const nlohmann::json& m);
  void onDownload(const nlohmann::json& m);

  // The session is over: a file being received is dropped with what arrived, a download stops.
  void endSession();

  // While held, the acknowledgements of received pieces wait (in order) instead of going out, so that a
  // test can see how far a viewer goes without them. `release(n)` sends the n oldest; letting go of the
  // hold sends them all.
  void holdAcks(bool hold);
  void releaseAcks(std::size_t n);
  // While held, a download sends no pieces beyond `pieces` more; letting go resumes it.
  void holdDownload(bool hold, std::size_t pieces);

  // The running transfers for the control port's state: {"upload": …, "download": …} as far as they run.
  nlohmann::ordered_json state() const;

 private:
  struct Upload {
    std::string name;  // as the viewer gave it
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::filesystem::path temp;
    std::ofstream out;
    secure::Sha256 sha;
  };
  struct Download {
    explicit Download(LinkWindow w) : window(std::move(w)) {}
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0, sent = 0, acked = 0;
    std::ifstream in;
    LinkWindow window;
  };

  void outcome(const std::string& event, nlohmann::ordered_json fields);
  void refuseFile(const std::string& error);
  void abortUpload(const std::string& error, bool tellViewer);
  void ackUpload(std::uint64_t received);
  void pumpDownload();
  // A file's name as listings and a download's begin give it: itself, or, misbehaving, behind U+202E.
  std::string shownName(const std::string& name, bool dir) const;

  const Sandbox& sandbox_;
  TransferSettings settings_;
  TransferHooks hooks_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
  bool holdAcks_ = false;
  std::deque<std::uint64_t> heldAcks_;
  bool holdDownload_ = false;
  std::size_t downloadBudget_ = 0;
};

}  // namespace agent
