#include "agent/transfers.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/channel.h"

namespace agent {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// What the viewer is told, in the language of the technician's app.
const char* const kNoFiles = "Este computador não recebe arquivos.";
const char* const kNoBrowse = "Este computador não permite navegar nos arquivos.";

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

}  // namespace

struct Transfers::Upload {
  std::string name;  // as the viewer gave it
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  fs::path temp;
  std::ofstream out;
  crypto_hash_sha256_state sha;
};

struct Transfers::Download {
  std::string name;
  fs::path path;
  std::uint64_t size = 0, sent = 0, acked = 0;
  std::ifstream in;
};

Transfers::Transfers(const AgentProfile& profile, const Sandbox& sandbox, DesktopState& desktop, SessionPort& port)
    : profile_(profile), sandbox_(sandbox), desktop_(desktop), port_(port) {}

Transfers::~Transfers() { abortUpload("", false); }

void Transfers::reset() {
  abortUpload("", false);
  download_.reset();
}

void Transfers::describe(OJson& s) const {
  if (upload_) s["upload"] = OJson{{"name", upload_->name}, {"size", upload_->size}, {"received", upload_->received}};
  if (download_)
    s["download"] = OJson{{"name", download_->name}, {"size", download_->size}, {"sent", download_->sent}, {"acked", download_->acked}};
}

// ---------------------------------------------------------------------------------------------------
// Files sent to this computer

void Transfers::abortUpload(const std::string& error, bool tellViewer) {
  if (!upload_) return;
  upload_->out.close();
  std::error_code ec;
  fs::remove(upload_->temp, ec);
  if (!error.empty()) port_.record("file_failed", {{"name", upload_->name}, {"error", error}});
  upload_.reset();
  desktop_.transfer.clear();
  if (tellViewer) port_.sendSealedJson(OJson{{"type", "file"}, {"action", "error"}, {"error", error}});
}

void Transfers::onFile(const Json& m) {
  std::string action = textField(m, "action");
  if (action == "begin") {
    std::string name = textField(m, "name");
    auto size = byteCount(m.value("size", Json()));
    port_.record("file_begin", {{"name", name}, {"size", m.value("size", Json())}});
    auto error = [&](const std::string& e) {
      port_.record("file_refused", {{"name", name}, {"error", e}});
      port_.sendSealedJson(OJson{{"type", "file"}, {"action", "error"}, {"error", e}});
    };
    if (!hasCapability(profile_, "file")) return error(kNoFiles);
    if (upload_) return error("Já há um arquivo sendo recebido.");
    if (!size) return error("Tamanho de arquivo inválido.");
    if (*size > profile_.maxUpload) return error("O arquivo é grande demais para este computador.");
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
    crypto_hash_sha256_init(&up->sha);
    upload_ = std::move(up);
    desktop_.transfer = "Recebendo " + name + " (0 de " + std::to_string(*size) + " bytes)";
    port_.sendSealedJson(OJson{{"type", "file"}, {"action", "ready"}});
  } else if (action == "end") {
    if (!upload_) return port_.record("ignored", {{"type", "file"}, {"action", action}});
    if (upload_->received != upload_->size)
      return abortUpload("O arquivo chegou incompleto (" + std::to_string(upload_->received) + " de " +
                             std::to_string(upload_->size) + " bytes).",
                         true);
    upload_->out.close();
    if (!upload_->out) return abortUpload("Não foi possível gravar o arquivo.", true);
    auto stored = sandbox_.store(upload_->temp, upload_->name);
    if (!stored) return abortUpload(stored.error(), true);
    unsigned char digest[32];
    crypto_hash_sha256_final(&upload_->sha, digest);
    port_.record("file_done",
                 {{"name", upload_->name}, {"stored", *stored}, {"size", upload_->size}, {"sha256", hexOf(digest, 32)}});
    desktop_.transfer = "Recebido: " + *stored;
    upload_.reset();
    port_.sendSealedJson(OJson{{"type", "file"}, {"action", "done"}, {"name", *stored}, {"text", kReceivedFolderText}});
  } else if (action == "cancel") {
    if (!upload_) return port_.record("ignored", {{"type", "file"}, {"action", action}});
    port_.record("file_cancelled", {{"name", upload_->name}, {"received", upload_->received}});
    abortUpload("", false);
  } else {
    port_.record("ignored", {{"type", "file"}, {"action", action}});
  }
}

void Transfers::onFilePiece(std::string_view bytes) {
  if (!upload_) {
    port_.record("ignored", {{"reason", "file piece without a transfer"}, {"size", bytes.size()}});
    return;
  }
  if (upload_->received + bytes.size() > upload_->size)
    return abortUpload("O arquivo é maior do que o anunciado.", true);
  upload_->out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!upload_->out) return abortUpload("Não foi possível gravar o arquivo.", true);
  crypto_hash_sha256_update(&upload_->sha, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  upload_->received += bytes.size();
  port_.record("file_piece", {{"size", bytes.size()}, {"received", upload_->received}});
  desktop_.transfer = "Recebendo " + upload_->name + " (" + std::to_string(upload_->received) + " de " +
                      std::to_string(upload_->size) + " bytes)";
  port_.sendSealedJson(OJson{{"type", "file"}, {"action", "ack"}, {"size", upload_->received}});
}

// ---------------------------------------------------------------------------------------------------
// Folders and files sent from this computer

void Transfers::onFs(const Json& m) {
  std::string action = textField(m, "action");
  std::string path = textField(m, "text");
  port_.record("fs", {{"action", action}, {"path", path}});
  auto fail = [&](const std::string& e) { port_.sendSealedJson(OJson{{"type", "fs"}, {"action", "error"}, {"error", e}}); };
  if (action != "list") return fail("Pedido desconhecido.");
  if (!hasCapability(profile_, "download")) return fail(kNoBrowse);
  Listing l;
  if (path.empty()) {
    l = sandbox_.places();
  } else {
    auto found = sandbox_.list(path);
    if (!found) {
      port_.record("fs_refused", {{"path", path}, {"error", found.error()}});
      return fail(found.error());
    }
    l = std::move(*found);
  }
  auto entries = OJson::array();
  for (const auto& e : l.entries)
    entries.push_back(OJson{{"name", e.name}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}, {"mod", e.mod}});
  port_.sendSealedJson(OJson{{"type", "fs"}, {"action", "list"}, {"path", l.path}, {"parent", l.parent}, {"entries", entries}});
}

void Transfers::onDownload(const Json& m) {
  std::string action = textField(m, "action");
  if (action == "get") {
    std::string path = textField(m, "text");
    port_.record("download_get", {{"path", path}});
    auto fail = [&](const std::string& e) {
      port_.record("download_refused", {{"path", path}, {"error", e}});
      port_.sendSealedJson(OJson{{"type", "download"}, {"action", "error"}, {"error", e}});
    };
    if (!hasCapability(profile_, "download")) return fail(kNoBrowse);
    if (download_) return fail("Já há um download em andamento.");
    auto file = sandbox_.file(path);
    if (!file) return fail(file.error());
    auto d = std::make_unique<Download>();
    d->path = *file;
    d->name = d->path.filename().string();
    std::error_code ec;
    d->size = fs::file_size(d->path, ec);
    d->in.open(d->path, std::ios::binary);
    if (ec || !d->in) return fail("Não foi possível abrir o arquivo.");
    download_ = std::move(d);
    port_.sendSealedJson(OJson{{"type", "download"}, {"action", "begin"}, {"name", download_->name}, {"size", download_->size}});
    pumpDownload();
  } else if (action == "ack") {
    auto size = byteCount(m.value("size", Json()));
    port_.record("download_ack", {{"size", m.value("size", Json())}});
    if (!download_ || !size) return;
    // Acknowledgements only move forward and never past what was sent.
    download_->acked = std::max(download_->acked, std::min(*size, download_->sent));
    pumpDownload();
  } else if (action == "cancel") {
    port_.record("download_cancelled", {{"sent", download_ ? download_->sent : 0}});
    download_.reset();
  } else {
    port_.record("ignored", {{"type", "download"}, {"action", action}});
  }
}

void Transfers::pumpDownload() {
  if (!download_) return;
  auto& d = *download_;
  std::string piece;
  // At most one window of unacknowledged bytes, so a download never crowds out the frames and the
  // replies that share the channel.
  for (;;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(profile_.pieceSize, d.size - d.sent));
    if (n == 0 || d.sent - d.acked + n > profile_.downloadWindow) break;
    piece.resize(n);
    d.in.read(piece.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(d.in.gcount()) != n) {
      port_.record("download_failed", {{"name", d.name}, {"sent", d.sent}});
      download_.reset();
      port_.sendSealedJson(OJson{{"type", "download"}, {"action", "error"}, {"error", "Falha ao ler o arquivo."}});
      return;
    }
    d.sent += n;
    port_.record("download_piece", {{"size", n}, {"sent", d.sent}, {"unacked", d.sent - d.acked}});
    port_.sendSealed(secure::kindFile, piece);
    if (!download_) return;  // the connection went away while sending
  }
  if (d.sent == d.size) {
    port_.record("download_end", {{"name", d.name}, {"size", d.size}});
    download_.reset();
    port_.sendSealedJson(OJson{{"type", "download"}, {"action", "end"}});
  }
}

}  // namespace agent
