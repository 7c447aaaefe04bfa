#include "agent/transfers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "agent/session_port.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// What the viewer is told, in the language of the technician's app.
const char* const kNoFiles = "Este computador não recebe arquivos.";
const char* const kNoBrowse = "Este computador não permite navegar nos arquivos.";
const char* const kNotReceiving = "Nenhum arquivo está sendo recebido.";
const char* const kPieceTooLarge = "Pedaço de arquivo grande demais.";
const char* const kLargerThanAnnounced = "O arquivo é maior do que o anunciado.";
const char* const kCannotWrite = "Não foi possível gravar o arquivo.";

// A byte count as JSON gives it: a whole number from 0 up, also when written as a float.
std::optional<std::uint64_t> byteCount(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d < 9.0e15 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::string text(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string receiving(const std::string& name, std::uint64_t got, std::uint64_t size) {
  return "Recebendo " + name + " (" + std::to_string(got) + " de " + std::to_string(size) + " bytes)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The window sized to the link

namespace {
// Round trips are timed no finer than a tenth of a millisecond, as the session window's clock, and the
// shortest one is forgotten after a while, so that a path that has become slower for good is measured
// afresh. The rate is the fastest of the last pieces' acknowledgements.
constexpr double kClockMs = 0.1;
constexpr auto kShortestFor = std::chrono::seconds(10);
constexpr std::size_t kRateSamples = 8;
}  // namespace

LinkWindow::LinkWindow(std::size_t least, std::size_t most, double queueMs, SteadyClock now)
    : least_(std::min(least, most)),
      most_(most),
      queueMs_(queueMs),
      now_(std::move(now)),
      bytes_(least_),
      shortestMs_(std::numeric_limits<double>::infinity()) {}

void LinkWindow::sent(std::uint64_t end, std::uint64_t acked) { flights_.push_back({end, now_(), acked}); }

void LinkWindow::acknowledged(std::uint64_t acked) {
  auto t = now_();
  while (!flights_.empty() && flights_.front().end <= acked) {
    Flight f = flights_.front();
    flights_.pop_front();
    double rtt = std::max(std::chrono::duration<double, std::milli>(t - f.at).count(), kClockMs);
    if (rtt < shortestMs_ || t - shortestAt_ > kShortestFor) {
      shortestMs_ = rtt;
      shortestAt_ = t;
    }
    if (acked > f.acked) {
      rates_.push_back(static_cast<double>(acked - f.acked) / rtt);
      if (rates_.size() > kRateSamples) rates_.pop_front();
    }
  }
  if (rates_.empty()) return;
  double wanted = *std::max_element(rates_.begin(), rates_.end()) * (shortestMs_ + queueMs_);
  bytes_ = static_cast<std::size_t>(std::llround(std::clamp(wanted, static_cast<double>(least_), static_cast<double>(most_))));
}

Transfers::Transfers(const Sandbox& sandbox, TransferSettings settings, TransferHooks hooks)
    : sandbox_(sandbox), settings_(settings), hooks_(std::move(hooks)) {}

Transfers::~Transfers() { abortUpload("", false); }

void Transfers::endSession() {
  abortUpload("", false);
  download_.reset();
  holdAcks_ = false;
  holdDownload_ = false;
}

OJson Transfers::state() const {
  OJson s = OJson::object();
  if (upload_) s["upload"] = OJson{{"name", upload_->name}, {"size", upload_->size}, {"received", upload_->received}};
  if (download_)
    s["download"] = OJson{{"name", download_->name}, {"size", download_->size}, {"sent", download_->sent}, {"acked", download_->acked}};
  if (holdAcks_ || !heldAcks_.empty()) s["heldAcks"] = heldAcks_.size();
  if (holdDownload_) s["downloadHeld"] = true;
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Files sent to this computer

void Transfers::outcome(const std::string& event, OJson fields) {
  if (hooks_.outcome) hooks_.outcome(event, std::move(fields));
  else hooks_.record(event, std::move(fields));
}

void Transfers::refuseFile(const std::string& error) {
  hooks_.sendJson(OJson{{"type", "file"}, {"action", "error"}, {"error", error}});
}

void Transfers::abortUpload(const std::string& error, bool tellViewer) {
  heldAcks_.clear();
  if (!upload_) return;
  upload_->out.close();
  std::error_code ec;
  fs::remove(upload_->temp, ec);
  if (!error.empty()) outcome("file_failed", {{"name", upload_->name}, {"error", error}});
  upload_.reset();
  hooks_.show("");
  if (tellViewer) refuseFile(error);
}

void Transfers::ackUpload(std::uint64_t received) {
  if (holdAcks_) {
    heldAcks_.push_back(received);
    return;
  }
  hooks_.sendJson(OJson{{"type", "file"}, {"action", "ack"}, {"size", received}});
}

void Transfers::holdAcks(bool hold) {
  holdAcks_ = hold;
  if (!hold) releaseAcks(heldAcks_.size());
}

void Transfers::releaseAcks(std::size_t n) {
  for (; n > 0 && !heldAcks_.empty(); --n) {
    auto size = heldAcks_.front();
    heldAcks_.pop_front();
    hooks_.record("file_ack_released", {{"size", size}});
    hooks_.sendJson(OJson{{"type", "file"}, {"action", "ack"}, {"size", size}});
  }
}

void Transfers::holdDownload(bool hold, std::size_t pieces) {
  holdDownload_ = hold;
  downloadBudget_ = pieces;
  pumpDownload();
}

void Transfers::onFile(const Json& m) {
  std::string action = text(m, "action");
  if (action == "begin") {
    std::string name = text(m, "name");
    auto size = byteCount(m.value("size", Json()));
    hooks_.record("file_begin", {{"name", name}, {"size", m.value("size", Json())}});
    auto error = [&](const std::string& e) {
      outcome("file_refused", {{"name", name}, {"error", e}});
      refuseFile(e);
    };
    if (!hooks_.hasCap("file")) return error(kNoFiles);
    if (upload_) return error("Já há um arquivo sendo recebido.");
    if (!size) return error("Tamanho de arquivo inválido.");
    if (*size > settings_.maxUpload) return error("O arquivo é grande demais para este computador.");
    heldAcks_.clear();
    auto up = std::make_unique<Upload>();
    up->name = name;
    up->size = *size;
    unsigned char r[8];
    randombytes_buf(r, sizeof r);
    up->temp = sandbox_.receivedFolder() / (".tessary-" + hexOf(r, sizeof r) + ".part");
    std::error_code ec;
    fs::create_directories(sandbox_.receivedFolder(), ec);
    up->out.open(up->temp, std::ios::binary | std::ios::trunc);
    if (!up->out) return error("Não foi possível criar o arquivo.");
    upload_ = std::move(up);
    hooks_.show(receiving(name, 0, *size));
    hooks_.sendJson(OJson{{"type", "file"}, {"action", "ready"}});
  } else if (action == "end") {
    if (!upload_) return hooks_.record("ignored", {{"type", "file"}, {"action", action}});
    if (upload_->received != upload_->size)
      return abortUpload("O arquivo chegou incompleto (" + std::to_string(upload_->received) + " de " +
                             std::to_string(upload_->size) + " bytes).",
                         true);
    upload_->out.close();
    if (!upload_->out) return abortUpload(kCannotWrite, true);
    auto stored = sandbox_.store(upload_->temp, upload_->name);
    if (!stored) return abortUpload(stored.error(), true);
    outcome("file_done", {{"name", upload_->name},
                                {"stored", *stored},
                                {"size", upload_->size},
                                {"sha256", upload_->sha.hex()}});
    hooks_.show("Recebido: " + *stored);
    upload_.reset();
    hooks_.sendJson(OJson{{"type", "file"}, {"action", "done"}, {"name", *stored}, {"text", kReceivedFolderText}});
  } else if (action == "cancel") {
    if (!upload_) return hooks_.record("ignored", {{"type", "file"}, {"action", action}});
    outcome("file_cancelled", {{"name", upload_->name}, {"received", upload_->received}});
    abortUpload("", false);
  } else {
    hooks_.record("ignored", {{"type", "file"}, {"action", action}});
  }
}

void Transfers::onFilePiece(std::string_view bytes) {
  if (!upload_) {
    hooks_.record("file_piece_refused", {{"size", bytes.size()}, {"error", kNotReceiving}});
    return refuseFile(kNotReceiving);
  }
  if (bytes.size() > kMaxUploadPiece) return abortUpload(kPieceTooLarge, true);
  if (upload_->received + bytes.size() > upload_->size) return abortUpload(kLargerThanAnnounced, true);
  // The acknowledgement goes first: the viewer's next piece is on its way while this one is written.
  upload_->received += bytes.size();
  ackUpload(upload_->received);
  upload_->out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!upload_->out) return abortUpload(kCannotWrite, true);
  upload_->sha.update(bytes);
  hooks_.record("file_piece", {{"size", bytes.size()}, {"received", upload_->received}});
  hooks_.show(receiving(upload_->name, upload_->received, upload_->size));
}

// ---------------------------------------------------------------------------------------------------
// Folders and files sent from this computer

std::string Transfers::shownName(const std::string& name, bool dir) const {
  return settings_.bidiNames && !dir ? "\u202E" + name : name;
}

void Transfers::onFs(const Json& m) {
  std::string action = text(m, "action");
  std::string path = text(m, "text");
  hooks_.record("fs", {{"action", action}, {"path", path}});
  auto fail = [&](const std::string& e) {
    hooks_.record("fs_refused", {{"path", path}, {"error", e}});
    hooks_.sendJson(OJson{{"type", "fs"}, {"action", "error"}, {"error", e}});
  };
  if (action != "list") return fail("Pedido desconhecido.");
  if (!hooks_.hasCap("download")) return fail(kNoBrowse);
  Listing l;
  if (path.empty()) {
    l = sandbox_.places();
  } else {
    auto found = sandbox_.list(path);
    if (!found) return fail(found.error());
    l = std::move(*found);
  }
  auto entries = OJson::array();
  if (settings_.badEntries) {
    for (const char* bad : {R"({"name": {"toString": 1}, "path": "x", "dir": false, "size": 1})", "null", "7", R"("texto")",
                            R"({"name": "sem caminho", "dir": false, "size": 3})", R"({"name": "tamanho", "path": "t", "dir": false, "size": -5})",
                            R"({"name": ["a"], "path": "y", "dir": true})"})
      entries.push_back(OJson::parse(bad));
    hooks_.record("misbehave", {{"what", "bad-entries"}});
  }
  for (const auto& e : l.entries)
    entries.push_back(OJson{{"name", shownName(e.name, e.dir)}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}, {"mod", e.mod}});
  for (std::uint64_t i = 1; i <= settings_.extraEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "item-%05llu.txt", static_cast<unsigned long long>(i));
    entries.push_back(OJson{{"name", name}, {"path", l.path + "/" + name}, {"dir", false}, {"size", i}, {"mod", ""}});
  }
  hooks_.sendJson(OJson{{"type", "fs"}, {"action", "list"}, {"path", l.path}, {"parent", l.parent}, {"entries", entries}});
}

void Transfers::onDownload(const Json& m) {
  std::string action = text(m, "action");
  if (action == "get") {
    std::string path = text(m, "text");
    hooks_.record("download_get", {{"path", path}});
    auto fail = [&](const std::string& e) {
      outcome("download_refused", {{"path", path}, {"error", e}});
      hooks_.sendJson(OJson{{"type", "download"}, {"action", "error"}, {"error", e}});
    };
    if (!hooks_.hasCap("download")) return fail(kNoBrowse);
    if (download_) return fail("Já há um download em andamento.");
    auto file = sandbox_.file(path);
    if (!file) return fail(file.error());
    auto d = std::make_unique<Download>(
        LinkWindow(kDownloadWindowLeast, settings_.downloadWindow, kDownloadQueueMs, settings_.now));
    d->path = *file;
    d->name = d->path.filename().string();
    std::error_code ec;
    d->size = fs::file_size(d->path, ec);
    d->in.open(d->path, std::ios::binary);
    if (ec || !d->in) return fail("Não foi possível abrir o arquivo.");
    download_ = std::move(d);
    OJson begin{{"type", "download"}, {"action", "begin"}, {"name", shownName(download_->name, false)},
                {"size", settings_.declareSize.value_or(download_->size)}};
    if (settings_.namelessDownloads) begin.erase("name");
    hooks_.sendJson(begin);
    if (settings_.secondBegin) {
      begin["name"] = download_->name + "\u202E" "exe.scr";
      hooks_.record("misbehave", {{"what", "second-begin"}, {"name", begin["name"]}});
      hooks_.sendJson(begin);
    }
    pumpDownload();
  } else if (action == "ack") {
    auto size = byteCount(m.value("size", Json()));
    hooks_.record("download_ack", {{"size", m.value("size", Json())}});
    if (!download_ || !size) return;
    // Acknowledgements only move forward and never past what was sent.
    download_->acked = std::max(download_->acked, std::min(*size, download_->sent));
    download_->window.acknowledged(download_->acked);
    pumpDownload();
  } else if (action == "cancel") {
    outcome("download_cancelled", {{"sent", download_ ? download_->sent : 0}});
    download_.reset();
  } else {
    hooks_.record("ignored", {{"type", "download"}, {"action", action}});
  }
}

void Transfers::pumpDownload() {
  if (!download_) return;
  auto& d = *download_;
  std::string piece;
  // A further piece goes only while fewer bytes than the window, sized to the link, are unacknowledged,
  // so a download never crowds out the frames and the replies that share the channel. (Waiting until a
  // whole piece fits would keep a window a little short of one round trip's pieces from ever growing.)
  for (;;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(settings_.pieceSize, d.size - d.sent));
    if (n == 0 || d.sent - d.acked >= d.window.bytes()) break;
    if (holdDownload_) {
      if (downloadBudget_ == 0) return;
      --downloadBudget_;
    }
    piece.resize(n);
    d.in.read(piece.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(d.in.gcount()) != n) {
      outcome("download_failed", {{"name", d.name}, {"sent", d.sent}});
      download_.reset();
      hooks_.sendJson(OJson{{"type", "download"}, {"action", "error"}, {"error", "Falha ao ler o arquivo."}});
      return;
    }
    d.sent += n;
    hooks_.record("download_piece", {{"size", n}, {"sent", d.sent}, {"unacked", d.sent - d.acked}});
    d.window.sent(d.sent, d.acked);
    hooks_.sendPiece(piece);
    if (!download_) return;  // the connection went away while sending
  }
  if (d.sent == d.size) {
    outcome("download_end", {{"name", d.name}, {"size", d.size}});
    download_.reset();
    hooks_.sendJson(OJson{{"type", "download"}, {"action", "end"}});
  }
}

}  // namespace agent
