#pragma once
// One simulated remote computer: its registration on the relay, the key exchange with each viewer and the
// person's approval, and the sealed session, whose parts live in files of their own: the screen and its
// frames (agent/screen.h), the input (agent/input.h), the files both ways (agent/transfers.h), the
// password's lock-out (agent/password_guard.h) and the faults injected on the wire
// (agent/misbehaving_link.h). It knows nothing of sockets: the relay connection hands it text and binary
// messages and gives it a Link to answer through. Everything runs on one io_context thread, except the
// painting and encoding of frames (see agent/frames.h), which works on copies of the desktop.
//
// Its phases move only along the table in computer.cpp (kNext), through enter():
//   offline → connecting → online → exchanging → approving → live, back to online when a session ends,
//   and to offline from anywhere when the connection goes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/chat_script.h"
#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/input.h"
#include "agent/link.h"
#include "agent/misbehaving_link.h"
#include "agent/password_guard.h"
#include "agent/recorder.h"
#include "agent/sandbox.h"
#include "agent/screen.h"
#include "agent/session_port.h"
#include "agent/transfers.h"
#include "common/channel.h"
#include "common/cpace.h"
#include "common/result.h"

namespace agent {

enum class Phase { offline, connecting, online, exchanging, approving, live };
const char* phaseName(Phase p);
// Whether the phase table allows the move.
bool allowedMove(Phase from, Phase to);

struct Registration {
  std::string accessKey;
  std::string org;
};

class Computer : private SessionPort {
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

  // --- from the control port; each fails with a text for the caller ---
  Status chat(const std::string& text);
  Status clipboard(const std::string& text);
  Status stopSharing();
  Status changeScreen(const nlohmann::json& changes);
  Status renewPassword();
  Status sendRaw(std::uint8_t kind, std::string payload);
  Status dropConnection();
  // Holds back the acknowledgements of received file pieces (or sends the `release` oldest of them),
  // and holds a download back after `pieces` more pieces.
  Status holdTransfers(std::optional<bool> acks, std::size_t release, std::optional<bool> download,
                       std::size_t pieces);
  nlohmann::ordered_json state() const;

 private:
  using Json = nlohmann::json;

  // Moves to `next` when the phase table allows it; false (and no move) otherwise.
  bool enter(Phase next);
  bool inSession() const { return phase_ == Phase::exchanging || phase_ == Phase::approving || phase_ == Phase::live; }

  // SessionPort
  void record(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) override;
  void sendSealed(std::uint8_t kind, std::string_view payload) override;
  void sendSealedJson(const nlohmann::ordered_json& j) override;

  void sendText(const nlohmann::ordered_json& j);
  void refuse(const std::string& error);
  void endSession(const std::string& why);

  void onViewer(const Json& m);
  void onViewerPake(const Json& m);
  void startApproval();
  void approve();
  void onSealedJson(const Json& m);
  void onChat(const Json& m);

  boost::asio::io_context& io_;
  AgentProfile profile_;
  Registration reg_;
  Recorder& recorder_;
  Sandbox sandbox_;
  std::ostream& display_;
  std::optional<MisbehavingLink> link_;  // around the relay connection, while there is one
  Phase phase_ = Phase::offline;

  // One viewer session; `session_` changes whenever a session ends, so late timers know they are stale.
  std::uint64_t session_ = 0;
  std::optional<secure::AgentExchange> exchange_;
  std::optional<secure::Channel> channel_;
  std::string viewerName_;
  boost::asio::steady_timer approvalTimer_;

  DesktopState desktop_;
  PasswordGuard guard_;
  InputPlayer input_;
  Transfers transfers_;    // files both ways and folder listings (agent/transfers.h)
  ChatScript chatScript_;  // the person's answers to the technician's chat
  ScreenStream screen_;  // last: its frame workers call back into the computer until it is gone
};

}  // namespace agent
