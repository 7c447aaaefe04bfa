#include "agent/computer.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <iostream>

#include "common/base64.h"
#include "common/frame_code.h"
#include "peer_settings.h"

namespace agent {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// What the viewer is told, in the language of the technician's app.
const char* const kWrongPassword = "Senha incorreta. Confira a senha mostrada no computador remoto.";
const char* const kLocked =
    "Senha incorreta vezes demais. O computador remoto vai mostrar uma nova senha em instantes.";
const char* const kBadExchange = "A troca de chaves com o técnico falhou.";
const char* const kApprovalRefused = "A pessoa no computador remoto recusou o acesso.";

std::string hexOf(const unsigned char* p, std::size_t n) {
  std::string s(n * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

std::string wallClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& k : v) s += (s.empty() ? "" : " + ") + k;
  return s;
}

bool isModifier(const std::string& code) {
  static const char* const kMods[] = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
                                      "AltRight",  "MetaLeft",   "MetaRight",   "CapsLock"};
  return std::find(std::begin(kMods), std::end(kMods), code) != std::end(kMods);
}

std::string text(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::offline: return "offline";
    case Phase::connecting: return "connecting";
    case Phase::online: return "online";
    case Phase::exchanging: return "exchanging";
    case Phase::approving: return "approving";
    case Phase::live: return "live";
  }
  return "?";
}

Computer::Computer(boost::asio::io_context& io, AgentProfile profile, Registration reg, Recorder& recorder,
                   const fs::path& sandboxRoot, std::ostream& display)
    : io_(io),
      profile_(std::move(profile)),
      reg_(std::move(reg)),
      recorder_(recorder),
      sandbox_(sandboxRoot / profile_.id),
      display_(display),
      lockoutTimer_(io),
      approvalTimer_(io),
      frameTimer_(io),
      frames_(io, [this] { pumpFrames(); }),
      transfers_(sandbox_, TransferSettings{profile_.pieceSize, profile_.downloadWindow, profile_.maxUpload,
                                      profile_.misbehave.namelessDownload},
                 TransferHooks{
                     [this](const OJson& j) { sendSealedJson(j); },
                     [this](std::string_view piece) { sendSealed(secure::kindFile, piece); },
                     [this](const std::string& event, OJson fields) { record(event, std::move(fields)); },
                     [this](const std::string& line) { desktop_.transfer = line; },
                     [this](const std::string& cap) { return hasCap(cap); },
                 }),
      chatScript_(io, [this](const std::string& reply) { chat(reply); }) {
  if (sodium_init() < 0) std::abort();
  desktop_.computerName = profile_.name;
  desktop_.computerId = profile_.id;
  desktop_.monitors = profile_.monitors;
}

Computer::~Computer() = default;

void Computer::record(const std::string& event, OJson fields) { recorder_.record(profile_.id, event, std::move(fields)); }

void Computer::sendText(const OJson& j) {
  if (link_) link_->sendText(j.dump());
}

bool Computer::hasCap(const std::string& cap) const {
  return std::find(profile_.caps.begin(), profile_.caps.end(), cap) != profile_.caps.end();
}

// ---------------------------------------------------------------------------------------------------
// Relay connection

void Computer::connected(Link& link) {
  link_ = &link;
  phase_ = Phase::connecting;
  OJson hello{{"type", "hello"},
              {"accessKey", reg_.accessKey},
              {"org", reg_.org},
              {"id", profile_.id},
              {"deviceKey", profile_.deviceKey},
              {"name", profile_.name},
              {"version", profile_.version},
              {"installed", profile_.installed}};
  sendText(hello);
}

void Computer::disconnected() {
  if (phase_ != Phase::offline && phase_ != Phase::connecting) display_ << "AGENT " << profile_.id << " offline" << std::endl;
  endSession("connection lost");
  link_ = nullptr;
  phase_ = Phase::offline;
  record("offline");
}

void Computer::onText(std::string_view raw) {
  Json m = Json::parse(raw, nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    record("ignored", {{"reason", "text message that is not a JSON object"}});
    return;
  }
  std::string type = text(m, "type");
  if (type == "registered") {
    phase_ = Phase::online;
    record("registered");
    // What the computer's own window would show the person sitting at it.
    display_ << "AGENT " << profile_.id << " online password " << profile_.password << std::endl;
    everOnline_ = true;
  } else if (type == "error") {
    record("relay_error", {{"error", text(m, "error")}});
    std::cerr << "agent " << profile_.id << ": the relay refused: " << text(m, "error") << std::endl;
  } else if (type == "viewer") {
    onViewer(m);
  } else if (type == "pake") {
    onViewerPake(m);
  } else if (type == "viewer_left") {
    record("viewer_left");
    endSession("viewer left");
    // Tells the relay that everything before this was the old session's, so it may pair the next viewer.
    // Sent even when the session had already ended here (a stop crossing the viewer's leave).
    sendText(OJson{{"type", "idle"}});
  } else {
    record("ignored", {{"type", type}});
  }
}

void Computer::refuse(const std::string& error) {
  sendText(OJson{{"type", "refuse"}, {"error", error}});
  endSession("refused");
}

void Computer::endSession(const std::string& why) {
  bool had = phase_ == Phase::exchanging || phase_ == Phase::approving || phase_ == Phase::live;
  ++session_;
  approvalTimer_.cancel();
  frameTimer_.cancel();
  frames_.reset();
  exchange_.reset();
  channel_.reset();
  heldBack_.reset();
  sealedSent_ = 0;
  inflight_ = 0;
  held_.clear();
  transfers_.endSession();
  chatScript_.stop();
  viewerName_.clear();
  desktop_.viewer.clear();
  desktop_.keys.clear();
  desktop_.transfer.clear();
  if (phase_ != Phase::offline && phase_ != Phase::connecting) phase_ = Phase::online;
  if (had) record("session_end", {{"why", why}});
}

// ---------------------------------------------------------------------------------------------------
// Key exchange and approval

void Computer::onViewer(const Json& m) {
  if (phase_ == Phase::offline || phase_ == Phase::connecting) return;
  // The relay pairs one viewer at a time; a new one means the old session is over.
  endSession("another viewer");
  viewerName_ = text(m, "by");
  record("viewer", {{"by", viewerName_}});
  if (locked_) {
    record("refused_locked");
    refuse(kLocked);
    return;
  }
  exchange_.emplace(peer_settings::cpaceDsi, profile_.id, profile_.password);
  phase_ = Phase::exchanging;
  const auto& sid = exchange_->sid();
  const auto& pub = exchange_->pub();
  sendText(OJson{{"type", "pake"},
                 {"sid", base64::encode({reinterpret_cast<const char*>(sid.data()), sid.size()})},
                 {"pub", base64::encode({reinterpret_cast<const char*>(pub.data()), pub.size()})}});
  record("pake_sent");
}

void Computer::onViewerPake(const Json& m) {
  if (phase_ != Phase::exchanging || !exchange_) {
    record("ignored", {{"type", "pake"}, {"reason", "no exchange waiting"}});
    return;
  }
  auto pub = base64::decode(text(m, "pub"));
  auto confirm = base64::decode(text(m, "confirm"));
  if (!pub || !confirm) {
    record("pake_refused", {{"reason", "not base64"}});
    refuse(kBadExchange);
    return;
  }
  auto r = exchange_->finish(*pub, *confirm, !profile_.misbehave.acceptAnyTag);
  if (!r.value) {
    if (r.error == secure::ExchangeError::wrongTag) {
      ++failures_;
      record("pake_refused", {{"reason", "wrong password"}, {"failures", failures_}});
      refuse(kWrongPassword);
      if (failures_ >= profile_.guessLimit) lockPassword();
    } else {
      record("pake_refused", {{"reason", secure::describe(r.error)}});
      refuse(kBadExchange);
    }
    return;
  }
  if (r.value->tagMatched) failures_ = 0;
  secure::Tag tag = r.value->agentTag;
  if (profile_.misbehave.badConfirm) tag[0] ^= 0x01;
  sendText(OJson{{"type", "pake_ok"},
                 {"confirm", base64::encode({reinterpret_cast<const char*>(tag.data()), tag.size()})}});
  channel_.emplace(secure::Channel::forAgent(r.value->keys));
  exchange_.reset();
  phase_ = Phase::approving;
  record("pake_ok", {{"viewerTagMatched", r.value->tagMatched}});
  startApproval();
}

void Computer::startApproval() {
  switch (profile_.approval) {
    case Approval::automatic:
      approve();
      break;
    case Approval::delayed: {
      record("approval_pending", {{"delayMs", profile_.approvalDelayMs}});
      auto gen = session_;
      approvalTimer_.expires_after(std::chrono::milliseconds(profile_.approvalDelayMs));
      approvalTimer_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || gen != session_) return;
        approve();
      });
      break;
    }
    case Approval::refused:
      record("approval_refused");
      refuse(kApprovalRefused);
      break;
    case Approval::never:
      record("approval_pending", {{"delayMs", nullptr}});
      break;
  }
}

void Computer::approve() {
  if (phase_ != Phase::approving) return;
  phase_ = Phase::live;
  desktop_.viewer = viewerName_;
  sessionStart_ = std::chrono::steady_clock::now();
  lastFrame_ = {};
  frames_.reset();
  record("approved");
  sendScreen();
  pumpFrames();
}

void Computer::lockPassword() {
  locked_ = true;
  record("locked", {{"failures", failures_}, {"lockoutMs", profile_.lockoutMs}});
  display_ << "AGENT " << profile_.id << " locked after " << failures_ << " wrong passwords" << std::endl;
  lockoutTimer_.expires_after(std::chrono::milliseconds(profile_.lockoutMs));
  lockoutTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    renewPassword();
  });
}

std::string Computer::renewPassword() {
  std::string next;
  do next = randomPassword();
  while (next == profile_.password);
  profile_.password = next;
  failures_ = 0;
  locked_ = false;
  lockoutTimer_.cancel();
  record("password_renewed");
  display_ << "AGENT " << profile_.id << " password " << profile_.password << std::endl;
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Sealed messages

void Computer::sendSealed(std::uint8_t kind, std::string_view payload) {
  if (!channel_ || !link_) return;
  auto msg = channel_->seal(kind, payload);
  if (!msg) {
    record("seal_failed");
    return;
  }
  std::uint64_t n = sealedSent_++;
  const auto& bad = profile_.misbehave;
  if (bad.tamper && *bad.tamper == n) {
    (*msg)[msg->size() / 2] ^= 0x01;
    record("misbehave", {{"what", "tamper"}, {"message", n}});
  }
  if (bad.reorder && *bad.reorder == n) {
    heldBack_ = std::move(*msg);
    record("misbehave", {{"what", "reorder"}, {"message", n}});
    return;
  }
  link_->sendBinary(std::move(*msg));
  if (heldBack_ && bad.reorder && *bad.reorder + 1 == n) {
    link_->sendBinary(std::move(*heldBack_));
    heldBack_.reset();
  }
  if (bad.dropAfter && *bad.dropAfter == sealedSent_) {
    record("misbehave", {{"what", "drop"}, {"after", sealedSent_}});
    link_->close();
  }
}

void Computer::sendSealedJson(const OJson& j) { sendSealed(secure::kindJson, j.dump()); }

void Computer::onBinary(std::string_view bytes) {
  if (!channel_) {
    record("ignored", {{"reason", "binary message before the exchange"}, {"size", bytes.size()}});
    return;
  }
  auto opened = channel_->open(bytes);
  if (!opened.value) {
    // Somebody between us and the viewer changed, dropped or replayed a message: the session is no
    // longer trustworthy.
    record("tampered", {{"error", secure::describe(opened.error)}, {"size", bytes.size()}});
    sendText(OJson{{"type", "stop"}});
    endSession("tampered");
    return;
  }
  auto& o = *opened.value;
  if (phase_ != Phase::live) {
    record("ignored", {{"reason", "sealed message before approval"}, {"kind", o.kind}});
    return;
  }
  switch (o.kind) {
    case secure::kindJson: {
      Json m = Json::parse(o.data, nullptr, false);
      if (m.is_discarded() || !m.is_object()) {
        record("ignored", {{"reason", "sealed JSON that doesn't parse"}, {"size", o.data.size()}});
        return;
      }
      onSealedJson(m);
      break;
    }
    case secure::kindFile:
      transfers_.onFilePiece(o.data);
      break;
    default: {
      unsigned char digest[32];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(o.data.data()), o.data.size());
      record("sealed", {{"kind", o.kind}, {"size", o.data.size()}, {"sha256", hexOf(digest, 32)}});
    }
  }
}

void Computer::onSealedJson(const Json& m) {
  std::string type = text(m, "type");
  if (type == "ack") {
    ++acks_;
    if (inflight_ > 0) --inflight_;
    record("ack", {{"inflight", inflight_}});
    pumpFrames();
  } else if (type == "input") {
    onInput(m);
  } else if (type == "monitor") {
    onMonitor(m);
  } else if (type == "file") {
    transfers_.onFile(m);
  } else if (type == "fs") {
    transfers_.onFs(m);
  } else if (type == "download") {
    transfers_.onDownload(m);
  } else if (type == "clipboard") {
    if (!m.contains("text") || !m["text"].is_string()) return record("ignored", {{"type", type}});
    desktop_.clipboard = m["text"].get<std::string>();
    // The wall clock too, in microseconds: a benchmark on this machine compares it with the moment the
    // text left the viewer.
    record("clipboard", {{"text", desktop_.clipboard}, {"wallUs", wallMicros()}});
  } else if (type == "chat") {
    onChat(m);
  } else {
    record("message", {{"message", m}});
  }
}

// ---------------------------------------------------------------------------------------------------
// Screen and input

void Computer::sendScreen() {
  sendSealedJson(OJson{{"type", "screen"},
                       {"width", profile_.width},
                       {"height", profile_.height},
                       {"platform", profile_.platform},
                       {"caps", profile_.caps},
                       {"monitors", profile_.monitors},
                       {"monitor", monitor_}});
  record("screen", {{"width", profile_.width}, {"height", profile_.height}, {"monitor", monitor_}, {"monitors", profile_.monitors}});
}

void Computer::pumpFrames() {
  if (phase_ != Phase::live) return;
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1000000 / profile_.fps));
  const auto session = session_;
  for (;;) {
    auto now = Clock::now();
    auto due = lastFrame_ + interval;
    bool room = inflight_ < profile_.inflight;
    bool turn = room && now >= due;
    if (turn) {
      if (auto frame = frames_.take(now, interval)) {
        lastFrame_ = now;
        sendFrame(std::move(*frame), now);
        if (phase_ != Phase::live || session != session_) return;  // the connection went away while sending
        continue;
      }
    }
    // Frames are made while earlier ones are in flight, so that one is ready when an ack makes room.
    auto orderAt = frames_.fill([this] { return frameOrder(); }, now, due, turn);
    std::optional<Clock::time_point> wake = orderAt;
    if (room && !turn) wake = std::min(wake.value_or(due), due);
    if (wake) {
      frameTimer_.expires_at(*wake);
      frameTimer_.async_wait([this, session](const boost::system::error_code& ec) {
        if (ec || session != session_) return;
        pumpFrames();
      });
    }
    return;
  }
}

FrameOrder Computer::frameOrder() const {
  FrameOrder o;
  o.desktop = desktop_;
  o.desktop.monitor = monitor_;
  o.desktop.monitors = profile_.monitors;
  o.width = profile_.width;
  o.height = profile_.height;
  o.quality = profile_.quality;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sessionStart_).count();
  o.clock = wallClock();
  o.frameCode = profile_.frameCode;
  return o;
}

void Computer::sendFrame(PreparedFrame frame, std::chrono::steady_clock::time_point now) {
  std::string payload;
  if (profile_.misbehave.notJpeg && !badFrameSent_) {
    badFrameSent_ = true;
    payload = "this is not a JPEG image";
    record("misbehave", {{"what", "not-jpeg"}});
  } else if (!frame.jpeg) {
    record("jpeg_failed");
    return;
  } else {
    payload = std::move(*frame.jpeg);
  }
  ++inflight_;
  ++framesSent_;
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - frame.ordered).count();
  OJson fields{{"n", framesSent_}, {"bytes", payload.size()}, {"inflight", inflight_}, {"ageMs", age}};
  if (profile_.frameCode) {
    // The number the picture carries, and when the desktop it shows was taken (the monotonic clock,
    // which a display probe on this machine reads too).
    fields["code"] = frame.seq & framecode::kMask;
    fields["takenUs"] = std::chrono::duration_cast<std::chrono::microseconds>(frame.ordered.time_since_epoch()).count();
  }
  record("frame", std::move(fields));
  sendSealed(secure::kindFrame, payload);
}

void Computer::onInput(const Json& m) {
  record("input", {{"message", m}, {"wallUs", wallMicros()}});
  std::string action = text(m, "action");
  auto coord = [&](const char* k, int max) {
    double v = m.contains(k) && m[k].is_number() ? m[k].get<double>() : 0;
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::max(0, max - 1))));
  };
  if (action == "move" || action == "down" || action == "up") {
    desktop_.pointerX = coord("x", profile_.width);
    desktop_.pointerY = coord("y", profile_.height);
    if (action == "down") desktop_.pressed = true;
    if (action == "up") desktop_.pressed = false;
  } else if (action == "wheel" || action == "hwheel") {
    if (m.contains("delta") && m["delta"].is_number()) desktop_.wheel += m["delta"].get<long>();
  } else if (action == "keydown") {
    std::string key = text(m, "key");
    if (std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(key);
    if (!isModifier(key)) {
      desktop_.lastCombo = joined(held_);
      if (key == "Enter" || key == "NumpadEnter") typeInto(desktop_, "\n");
      else if (key == "Backspace") backspace(desktop_);
    }
    desktop_.keys = joined(held_);
  } else if (action == "keyup") {
    std::string key = text(m, "key");
    held_.erase(std::remove(held_.begin(), held_.end(), key), held_.end());
    desktop_.keys = joined(held_);
  } else if (action == "text") {
    typeInto(desktop_, text(m, "text"));
  }
}

void Computer::onMonitor(const Json& m) {
  int i = m.contains("monitor") && m["monitor"].is_number_integer() ? m["monitor"].get<int>() : -1;
  if (i < 0 || i >= profile_.monitors) {
    record("ignored", {{"type", "monitor"}, {"monitor", m.value("monitor", Json())}});
    return;
  }
  monitor_ = i;
  record("monitor", {{"monitor", i}});
  // Frames made for the old monitor must not follow the new screen report.
  frames_.reset();
  sendScreen();
  pumpFrames();
}

// ---------------------------------------------------------------------------------------------------
// Chat

void Computer::onChat(const Json& m) {
  if (!m.contains("text") || !m["text"].is_string()) return record("ignored", {{"type", "chat"}});
  std::string t = m["text"].get<std::string>();
  addChatLine(desktop_, "Técnico: " + t);
  record("chat", {{"text", t}});
  chatScript_.heard(t);
}

// ---------------------------------------------------------------------------------------------------
// Control

std::string Computer::chat(const std::string& t) {
  if (phase_ != Phase::live) return "no live session";
  addChatLine(desktop_, "Você: " + t);
  record("chat_sent", {{"text", t}});
  sendSealedJson(OJson{{"type", "chat"}, {"text", t}});
  return {};
}

std::string Computer::clipboard(const std::string& t) {
  if (phase_ != Phase::live) return "no live session";
  desktop_.clipboard = t;
  record("clipboard_sent", {{"text", t}});
  sendSealedJson(OJson{{"type", "clipboard"}, {"text", t}});
  return {};
}

std::string Computer::stopSharing() {
  if (phase_ != Phase::exchanging && phase_ != Phase::approving && phase_ != Phase::live) return "no viewer";
  sendText(OJson{{"type", "stop"}});
  record("stopped");
  endSession("stopped sharing");
  return {};
}

std::string Computer::changeScreen(const Json& c) {
  AgentProfile next = profile_;
  try {
    if (c.contains("width")) next.width = c["width"].get<int>();
    if (c.contains("height")) next.height = c["height"].get<int>();
    if (c.contains("monitors")) next.monitors = c["monitors"].get<int>();
    if (c.contains("platform")) next.platform = c["platform"].get<std::string>();
    if (c.contains("caps")) next.caps = c["caps"].get<std::vector<std::string>>();
  } catch (const Json::exception&) {
    return "width, height and monitors are numbers, platform a text and caps a list of texts";
  }
  if (auto e = validate(next); !e.empty()) return e;
  profile_ = std::move(next);
  monitor_ = std::min(monitor_, profile_.monitors - 1);
  desktop_.monitors = profile_.monitors;
  if (phase_ == Phase::live) {
    frames_.reset();
    sendScreen();
    pumpFrames();
  }
  return {};
}

std::string Computer::sendRaw(std::uint8_t kind, std::string payload) {
  if (!channel_) return "no sealed channel";
  record("raw_sent", {{"kind", kind}, {"size", payload.size()}});
  sendSealed(kind, payload);
  return {};
}

std::string Computer::holdTransfers(std::optional<bool> acks, std::size_t release, std::optional<bool> download,
                                    std::size_t pieces) {
  record("hold", {{"acks", acks ? Json(*acks) : Json()}, {"release", release},
                  {"download", download ? Json(*download) : Json()}, {"pieces", pieces}});
  if (acks) transfers_.holdAcks(*acks);
  transfers_.releaseAcks(release);
  if (download) transfers_.holdDownload(*download, pieces);
  return {};
}

std::string Computer::dropConnection() {
  if (!link_) return "not connected";
  record("dropped");
  link_->close();
  return {};
}

OJson Computer::state() const {
  OJson s{{"id", profile_.id},
          {"name", profile_.name},
          {"phase", phaseName(phase_)},
          {"viewer", viewerName_},
          {"width", profile_.width},
          {"height", profile_.height},
          {"platform", profile_.platform},
          {"caps", profile_.caps},
          {"monitors", profile_.monitors},
          {"monitor", monitor_},
          {"inflight", inflight_},
          {"framesSent", framesSent_},
          {"framesStale", frames_.staleDropped()},
          {"frameDepth", frames_.depth()},
          {"acks", acks_},
          {"failures", failures_},
          {"locked", locked_},
          {"sandbox", sandbox_.root().string()}};
  OJson transfers = transfers_.state();
  for (auto& [k, v] : transfers.items()) s[k] = v;
  return s;
}

}  // namespace agent
