#pragma once
// One simulated remote computer: its registration on the relay, the key exchange with each viewer, the
// person's approval, and the sealed session (screen, frames paced by acknowledgements, input, monitors,
// files both ways, folder listings, clipboard and chat). It knows nothing of sockets: the relay
// connection hands it text and binary messages and gives it a Link to answer through. Everything runs
// on one io_context thread, except the painting and encoding of frames (see agent/frames.h), which
// works on copies of the desktop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/chat_script.h"
#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/frames.h"
#include "agent/recorder.h"
#include "agent/sandbox.h"
#include "agent/transfers.h"
#include "common/channel.h"
#include "common/cpace.h"

namespace agent {

// The relay connection as a computer sees it.
class Link {
 public:
  virtual ~Link() = default;
  virtual void sendText(std::string json) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  // Closes the connection once what was queued has been written.
  virtual void close() = 0;
};

enum class Phase { offline, connecting, online, exchanging, approving, live };
const char* phaseName(Phase p);

struct Registration {
  std::string accessKey;
  std::string org;
};

class Computer {
 public:
  // `display` receives the lines the computer's own screen would show (online, a new password).
  Computer(boost::asio::io_context& io, AgentProfile profile, Registration reg, Recorder& recorder,
           const std::filesystem::path& sandboxRoot, std::ostream& display);
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  const std::string& id() const { return profile_.id; }
  Phase phase() const { return phase_; }
  const std::string& password() const { return profile_.password; }
  const Sandbox& sandbox() const { return sandbox_; }

  // --- from the relay connection ---
  void connected(Link& link);  // sends hello
  void disconnected();
  void onText(std::string_view text);
  void onBinary(std::string_view bytes);

  // --- from the control port; each returns an error text, or empty ---
  std::string chat(const std::string& text);
  std::string clipboard(const std::string& text);
  std::string stopSharing();
  std::string changeScreen(const nlohmann::json& changes);
  std::string renewPassword();
  std::string sendRaw(std::uint8_t kind, std::string payload);
  std::string dropConnection();
  // Holds back the acknowledgements of received file pieces (or sends the `release` oldest of them),
  // and holds a download back after `pieces` more pieces.
  std::string holdTransfers(std::optional<bool> acks, std::size_t release, std::optional<bool> download,
                            std::size_t pieces);
  nlohmann::ordered_json state() const;

 private:
  using Json = nlohmann::json;

  void record(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object());
  void sendText(const nlohmann::ordered_json& j);
  void sendSealedJson(const nlohmann::ordered_json& j);
  void sendSealed(std::uint8_t kind, std::string_view payload);
  void refuse(const std::string& error);
  void endSession(const std::string& why);

  void onViewer(const Json& m);
  void onViewerPake(const Json& m);
  void startApproval();
  void approve();
  void lockPassword();

  void onSealedJson(const Json& m);
  void onInput(const Json& m);
  void onMonitor(const Json& m);
  void onChat(const Json& m);

  void sendScreen();
  void pumpFrames();
  FrameOrder frameOrder() const;
  void sendFrame(PreparedFrame frame, std::chrono::steady_clock::time_point now);
  bool hasCap(const std::string& cap) const;

  boost::asio::io_context& io_;
  AgentProfile profile_;
  Registration reg_;
  Recorder& recorder_;
  Sandbox sandbox_;
  std::ostream& display_;
  Link* link_ = nullptr;
  Phase phase_ = Phase::offline;
  bool everOnline_ = false;

  // One viewer session; `session_` changes whenever a session ends, so late timers know they are stale.
  std::uint64_t session_ = 0;
  std::optional<secure::AgentExchange> exchange_;
  std::optional<secure::Channel> channel_;
  std::uint64_t sealedSent_ = 0;
  std::optional<std::string> heldBack_;  // the message that "reorder" sends late
  std::string viewerName_;

  // Password guesses.
  int failures_ = 0;
  bool locked_ = false;
  boost::asio::steady_timer lockoutTimer_;

  boost::asio::steady_timer approvalTimer_;

  // Frames.
  DesktopState desktop_;
  int monitor_ = 0;
  int inflight_ = 0;
  std::uint64_t framesSent_ = 0, acks_ = 0;
  bool badFrameSent_ = false;
  std::chrono::steady_clock::time_point sessionStart_, lastFrame_;
  boost::asio::steady_timer frameTimer_;  // the next frame's turn, or the moment to order it
  FramePipeline frames_;
  std::vector<std::string> held_;  // key codes held down by the viewer

  Transfers transfers_;  // files both ways and folder listings (agent/transfers.h)
  ChatScript chatScript_;  // the person's answers to the technician's chat
};

}  // namespace agent
