#pragma once
// Files in both directions during a session, and the folder listings that lead to them:
//   - a file sent to this computer ("file" begin/pieces/end/cancel): written to a hidden temporary file in
//     the sandbox's received folder, acknowledged piece by piece, checked against its announced size and
//     stored under a name that cannot collide; its SHA-256 is recorded;
//   - a file sent from this computer ("download" get/ack/cancel): read from the sandbox and sent in pieces,
//     never more than one window of unacknowledged bytes;
//   - folder listings ("fs" list) inside the sandbox.
// One transfer of each direction at a time. The desktop's transfer line shows the one in progress.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/sandbox.h"
#include "agent/session_port.h"

namespace agent {

class Transfers {
 public:
  Transfers(const AgentProfile& profile, const Sandbox& sandbox, DesktopState& desktop, SessionPort& port);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  void onFile(const nlohmann::json& m);
  void onFilePiece(std::string_view bytes);
  void onFs(const nlohmann::json& m);
  void onDownload(const nlohmann::json& m);

  // The session ended: a file half received is removed, a download stops.
  void reset();

  // The transfers in progress, as the control port shows them ("upload", "download").
  void describe(nlohmann::ordered_json& state) const;

 private:
  struct Upload;
  struct Download;
  void abortUpload(const std::string& error, bool tellViewer);
  void pumpDownload();

  const AgentProfile& profile_;
  const Sandbox& sandbox_;
  DesktopState& desktop_;
  SessionPort& port_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
};

}  // namespace agent
