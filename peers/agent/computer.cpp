#include "agent/computer.h"

#include <sodium.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "common/base64.h"
#include "common/digest.h"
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

// The moves between phases; every change of phase goes through Computer::enter.
struct Move {
  Phase from;
  std::vector<Phase> to;
};
const Move kNext[] = {
    {Phase::offline, {Phase::connecting}},
    {Phase::connecting, {Phase::online, Phase::offline}},
    {Phase::online, {Phase::exchanging, Phase::offline}},
    {Phase::exchanging, {Phase::approving, Phase::online, Phase::offline}},
    {Phase::approving, {Phase::live, Phase::online, Phase::offline}},
    {Phase::live, {Phase::online, Phase::offline}},
};

std::string bytesText(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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

TransferSettings transferSettings(const AgentProfile& p) {
  TransferSettings t{p.pieceSize, p.downloadWindow, p.maxUpload, p.misbehave.namelessDownload};
  t.bidiNames = p.misbehave.bidiNames;
  t.secondBegin = p.misbehave.secondBegin;
  t.declareSize = p.misbehave.declareSize;
  t.badEntries = p.misbehave.badEntries;
  t.extraEntries = p.misbehave.manyEntries.value_or(0);
  return t;
}

bool allowedMove(Phase from, Phase to) {
  for (const auto& m : kNext)
    if (m.from == from) return std::find(m.to.begin(), m.to.end(), to) != m.to.end();
  return false;
}

Computer::Computer(boost::asio::io_context& io, AgentProfile profile, Registration reg, Recorder& recorder,
                   const fs::path& sandboxRoot, std::ostream& display)
    : io_(io),
      profile_(std::move(profile)),
      reg_(std::move(reg)),
      recorder_(recorder),
      sandbox_(sandboxRoot / profile_.id),
      display_(display),
      approvalTimer_(io),
      guard_(io, profile_, display, [this](const std::string& event, OJson fields) { record(event, std::move(fields)); }),
      input_(profile_, desktop_, *this),
      transfers_(sandbox_, transferSettings(profile_),
                 TransferHooks{
                     [this](const OJson& j) { sendSealedJson(j); },
                     [this](std::string_view piece) { sendSealed(secure::kindFile, piece); },
                     [this](const std::string& event, OJson fields) { record(event, std::move(fields)); },
                     [this](const std::string& line) { desktop_.transfer = line; },
                     [this](const std::string& cap) { return hasCapability(profile_, cap); },
                     [this](const std::string& event, OJson fields) {
                       recorder_.record(profile_.id, event, std::move(fields), Recorder::Keep::lasting);
                     },
                 }),
      chatScript_(io, [this](const std::string& reply) { (void)chat(reply); }),
      screen_(io, profile_, desktop_, *this) {
  if (sodium_init() < 0) std::abort();
  desktop_.computerName = profile_.name;
  desktop_.computerId = profile_.id;
  desktop_.monitors = profile_.monitors;
}

Computer::~Computer() = default;

bool Computer::enter(Phase next) {
  if (!allowedMove(phase_, next)) return false;
  phase_ = next;
  return true;
}

void Computer::record(const std::string& event, OJson fields) { recorder_.record(profile_.id, event, std::move(fields)); }

void Computer::sendText(const OJson& j) {
  if (link_) link_->sendText(j.dump());
}

// ---------------------------------------------------------------------------------------------------
// Relay connection

void Computer::connected(Link& link) {
  link_.emplace(link, profile_.misbehave, [this](OJson what) { record("misbehave", std::move(what)); });
  enter(Phase::connecting);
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
  link_.reset();
  enter(Phase::offline);
  record("offline");
}

void Computer::onText(std::string_view raw) {
  Json m = Json::parse(raw, nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    record("ignored", {{"reason", "text message that is not a JSON object"}});
    return;
  }
  std::string type = textField(m, "type");
  if (type == "registered") {
    if (!enter(Phase::online)) return record("ignored", {{"type", type}, {"phase", phaseName(phase_)}});
    record("registered");
    // What the computer's own window would show the person sitting at it.
    display_ << "AGENT " << profile_.id << " online password " << profile_.password << std::endl;
  } else if (type == "error") {
    record("relay_error", {{"error", textField(m, "error")}});
    std::cerr << "agente " << profile_.id << ": o relay recusou: " << textField(m, "error") << std::endl;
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
  bool had = inSession();
  ++session_;
  approvalTimer_.cancel();
  screen_.stop();
  exchange_.reset();
  channel_.reset();
  if (link_) link_->restart();
  input_.reset();
  transfers_.endSession();
  chatScript_.stop();
  viewerName_.clear();
  desktop_.viewer.clear();
  desktop_.transfer.clear();
  if (had) {
    enter(Phase::online);
    record("session_end", {{"why", why}});
  }
}

// ---------------------------------------------------------------------------------------------------
// Key exchange and approval

void Computer::onViewer(const Json& m) {
  if (phase_ == Phase::offline || phase_ == Phase::connecting) return;
  // The relay pairs one viewer at a time; a new one means the old session is over.
  endSession("another viewer");
  viewerName_ = textField(m, "by");
  record("viewer", {{"by", viewerName_}});
  if (guard_.locked()) {
    record("refused_locked");
    refuse(kLocked);
    return;
  }
  exchange_.emplace(peer_settings::cpaceDsi, profile_.id, guard_.password());
  enter(Phase::exchanging);
  sendText(OJson{{"type", "pake"},
                 {"sid", base64::encode(bytesText(exchange_->sid()))},
                 {"pub", base64::encode(bytesText(exchange_->pub()))}});
  record("pake_sent");
}

void Computer::onViewerPake(const Json& m) {
  if (phase_ != Phase::exchanging || !exchange_) {
    record("ignored", {{"type", "pake"}, {"reason", "no exchange waiting"}});
    return;
  }
  auto pub = base64::decode(textField(m, "pub"));
  auto confirm = base64::decode(textField(m, "confirm"));
  if (!pub || !confirm) {
    record("pake_refused", {{"reason", "not base64"}});
    refuse(kBadExchange);
    return;
  }
  auto done = exchange_->finish(*pub, *confirm, !profile_.misbehave.acceptAnyTag);
  if (!done) {
    if (done.error() == secure::ExchangeError::wrongTag) {
      bool exhausted = guard_.wrongGuess();
      record("pake_refused", {{"reason", "wrong password"}, {"failures", guard_.failures()}});
      refuse(kWrongPassword);
      if (exhausted) guard_.lock();
    } else {
      record("pake_refused", {{"reason", secure::describe(done.error())}});
      refuse(kBadExchange);
    }
    return;
  }
  if (done->tagMatched) guard_.rightGuess();
  secure::Tag tag = done->agentTag;
  if (profile_.misbehave.badConfirm) tag[0] ^= 0x01;
  sendText(OJson{{"type", "pake_ok"}, {"confirm", base64::encode(bytesText(tag))}});
  channel_.emplace(secure::Channel::forAgent(done->keys));
  exchange_.reset();
  enter(Phase::approving);
  record("pake_ok", {{"viewerTagMatched", done->tagMatched}});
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
  if (!enter(Phase::live)) return;
  desktop_.viewer = viewerName_;
  record("approved");
  screen_.start();
  // Misbehaving: what a computer that floods the viewer sends as soon as the session runs.
  if (auto n = profile_.misbehave.chatFlood) {
    for (std::uint64_t i = 1; i <= *n; ++i) sendSealedJson(OJson{{"type", "chat"}, {"text", "mensagem " + std::to_string(i)}});
    record("misbehave", {{"what", "chat-flood"}, {"messages", *n}});
  }
  if (auto n = profile_.misbehave.bigClipboard) {
    sendSealedJson(OJson{{"type", "clipboard"}, {"text", std::string(static_cast<std::size_t>(*n), 'x')}});
    record("misbehave", {{"what", "big-clipboard"}, {"characters", *n}});
  }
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
  link_->sendBinary(std::move(*msg));
}

void Computer::sendSealedJson(const OJson& j) { sendSealed(secure::kindJson, j.dump()); }

void Computer::onBinary(std::string_view bytes) {
  if (!channel_) {
    record("ignored", {{"reason", "binary message before the exchange"}, {"size", bytes.size()}});
    return;
  }
  auto opened = channel_->open(bytes);
  if (!opened) {
    // Somebody between us and the viewer changed, dropped or replayed a message: the session is no
    // longer trustworthy.
    record("tampered", {{"error", secure::describe(opened.error())}, {"size", bytes.size()}});
    sendText(OJson{{"type", "stop"}});
    endSession("tampered");
    return;
  }
  auto& o = *opened;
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
      record("sealed", {{"kind", o.kind}, {"size", o.data.size()}, {"sha256", secure::sha256Hex(o.data)}});
    }
  }
}

void Computer::onSealedJson(const Json& m) {
  std::string type = textField(m, "type");
  if (type == "ack") {
    screen_.onAck();
  } else if (type == "input") {
    input_.onInput(m);
  } else if (type == "monitor") {
    screen_.onMonitor(m);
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

Status Computer::chat(const std::string& t) {
  if (phase_ != Phase::live) return std::unexpected("no live session");
  addChatLine(desktop_, "Você: " + t);
  record("chat_sent", {{"text", t}});
  sendSealedJson(OJson{{"type", "chat"}, {"text", t}});
  return {};
}

Status Computer::clipboard(const std::string& t) {
  if (phase_ != Phase::live) return std::unexpected("no live session");
  desktop_.clipboard = t;
  record("clipboard_sent", {{"text", t}});
  sendSealedJson(OJson{{"type", "clipboard"}, {"text", t}});
  return {};
}

Status Computer::stopSharing() {
  if (!inSession()) return std::unexpected("no viewer");
  sendText(OJson{{"type", "stop"}});
  record("stopped");
  endSession("stopped sharing");
  return {};
}

Status Computer::changeScreen(const Json& c) {
  AgentProfile next = profile_;
  try {
    if (c.contains("width")) next.width = c["width"].get<int>();
    if (c.contains("height")) next.height = c["height"].get<int>();
    if (c.contains("monitors")) next.monitors = c["monitors"].get<int>();
    if (c.contains("platform")) next.platform = c["platform"].get<std::string>();
    if (c.contains("caps")) next.caps = c["caps"].get<std::vector<std::string>>();
  } catch (const Json::exception&) {
    return std::unexpected("width, height and monitors are numbers, platform a text and caps a list of texts");
  }
  if (auto valid = validate(next); !valid) return valid;
  profile_ = std::move(next);
  desktop_.monitors = profile_.monitors;
  screen_.screenChanged();
  return {};
}

Status Computer::renewPassword() {
  guard_.renew();
  return {};
}

Status Computer::sendRaw(std::uint8_t kind, std::string payload) {
  if (!channel_) return std::unexpected("no sealed channel");
  record("raw_sent", {{"kind", kind}, {"size", payload.size()}});
  sendSealed(kind, payload);
  return {};
}

Status Computer::holdTransfers(std::optional<bool> acks, std::size_t release, std::optional<bool> download,
                                         std::size_t pieces) {
  record("hold", {{"acks", acks ? Json(*acks) : Json()}, {"release", release},
                  {"download", download ? Json(*download) : Json()}, {"pieces", pieces}});
  if (acks) transfers_.holdAcks(*acks);
  transfers_.releaseAcks(release);
  if (download) transfers_.holdDownload(*download, pieces);
  return {};
}

Status Computer::dropConnection() {
  if (!link_) return std::unexpected("not connected");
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
          {"monitors", profile_.monitors}};
  screen_.describe(s);
  s["inputs"] = input_.applied();
  s["inputsIgnored"] = input_.ignored();
  s["failures"] = guard_.failures();
  s["locked"] = guard_.locked();
  s["sandbox"] = sandbox_.root().string();
  OJson transfers = transfers_.state();
  for (auto& [k, v] : transfers.items()) s[k] = v;
  return s;
}

}  // namespace agent
