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
#include <sodium.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/sandbox.h"

namespace agent {

// The most bytes a viewer puts into one piece of an upload.
inline constexpr std::size_t kMaxUploadPiece = 256 * 1024;

struct TransferSettings {
  std::size_t pieceSize = 256 * 1024;    // bytes per download piece
  std::size_t downloadWindow = 1 << 20;  // unacknowledged download bytes allowed in flight
  std::uint64_t maxUpload = 4ull << 30;  // largest file accepted
  bool namelessDownloads = false;        // misbehaving: a download's begin names no file
};

struct TransferHooks {
  std::function<void(const nlohmann::ordered_json&)> sendJson;  // a sealed JSON message to the viewer
  std::function<void(std::string_view)> sendPiece;              // a sealed file piece to the viewer
  std::function<void(const std::string&, nlohmann::ordered_json)> record;
  std::function<void(const std::string&)> show;                 // the desktop's transfer line ("" clears it)
  std::function<bool(const std::string&)> hasCap;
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
    crypto_hash_sha256_state sha;
  };
  struct Download {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0, sent = 0, acked = 0;
    std::ifstream in;
  };

  void refuseFile(const std::string& error);
  void abortUpload(const std::string& error, bool tellViewer);
  void ackUpload(std::uint64_t received);
  void pumpDownload();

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
