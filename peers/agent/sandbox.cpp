#include "agent/sandbox.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>

#include "common/digest.h"

namespace agent {
namespace fs = std::filesystem;
namespace {

const char* const kNotFound = "Pasta ou arquivo não encontrado.";
const char* const kOutside = "Esse caminho fica fora das pastas compartilhadas.";
const char* const kInvalid = "Caminho inválido.";
const char* const kDenied = "Acesso negado.";

// A folder the person keeps closed holds this (hidden) file; its contents are nobody's business.
const char* const kClosedMark = ".tessary-closed";

// Whether the owner may read it, by its mode: a simulator running as root, whom the system lets in
// everywhere, still keeps a folder or file without the owner's read permission closed.
bool ownerMayRead(const fs::path& p) {
  std::error_code ec;
  auto perms = fs::status(p, ec).permissions();
  return !ec && (perms & fs::perms::owner_read) != fs::perms::none;
}

std::string isoTime(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  std::time_t tt = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isDeviceName(const std::string& name) {
  // Windows reserves these names with any extension ("CON.txt" is the console too).
  std::string stem = lower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : kDevices)
    if (stem == d) return true;
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' &&
      stem[3] <= '9')
    return true;
  return false;
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string cutUtf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void seedFile(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) return;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string spreadsheet() {
  std::string csv = "mês;receita;despesa\n";
  const char* const months[] = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};
  for (int i = 0; i < 12; ++i)
    csv += std::string(months[i]) + ";" + std::to_string(41000 + i * 1375) + ";" + std::to_string(36500 + i * 980) + "\n";
  return csv;
}

}  // namespace

std::string safeFileName(const std::string& raw) {
  // Only what follows the last separator of either kind: a name is never a path.
  std::string name = raw;
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  std::string clean;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      clean += '_';
    else
      clean += static_cast<char>(c);
  }
  // Leading spaces are confusing, trailing dots and spaces vanish on Windows ("a.txt." is "a.txt"),
  // and a name of dots alone is "." or ".." or worse.
  while (!clean.empty() && clean.front() == ' ') clean.erase(clean.begin());
  while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
  if (clean.empty() || clean.find_first_not_of('.') == std::string::npos) clean = "arquivo";
  if (isDeviceName(clean)) clean = "_" + clean;
  if (clean.size() > 200) {
    auto dot = clean.rfind('.');
    std::string ext = dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : "";
    clean = cutUtf8(clean.substr(0, clean.size() - ext.size()), 200 - ext.size()) + ext;
  }
  return clean;
}

std::string numberedName(const std::string& name, int n) {
  if (n == 0) return name;
  // The extension is what follows the last dot, unless the dot starts the name (".bashrc").
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

Sandbox::Sandbox(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  root_ = fs::canonical(root, ec);
  if (ec) root_ = fs::absolute(root);
  for (const char* d : {"Desktop", "Documents", "Downloads", "Pictures"}) fs::create_directories(root_ / d, ec);
  fs::create_directories(receivedFolder(), ec);
  seedFile(root_ / "Documents" / "Relatório mensal.txt",
           "Relatório mensal\n\nVendas: 1.234\nDevoluções: 12\n");
  seedFile(root_ / "Documents" / "notas.md", "# Notas\n\n- ligar para o suporte\n- trocar o toner\n");
  seedFile(root_ / "Documents" / "Contratos" / "Contrato de locação 2024.txt",
           "Contrato de locação\n\nLocador: Imobiliária Exemplo\nVigência: 12 meses\n");
  seedFile(root_ / "Documents" / "Planilhas" / "orçamento 2025.csv", spreadsheet());
  seedFile(root_ / "Desktop" / "leia-me.txt", "Computador simulado do Tessary.\n");
  seedFile(root_ / "Downloads" / "driver-impressora.txt", "Instruções do driver da impressora do escritório.\n");
  seedFile(root_ / "Pictures" / "Férias" / "lista de fotos.txt", "praia.jpg\nmontanha.jpg\n");
  // A folder with nothing in it, and one the person keeps closed.
  fs::create_directories(root_ / "Documents" / "Projetos antigos", ec);
  seedFile(root_ / "Documents" / "Privado" / kClosedMark, "");
  seedFile(root_ / "Documents" / "Privado" / "senhas.txt", "nada para ver aqui\n");
}

bool Sandbox::closed(const fs::path& canonical) const {
  std::error_code ec;
  for (fs::path p = canonical;; p = p.parent_path()) {
    bool dir = fs::is_directory(p, ec);
    if (!ownerMayRead(p) || (dir && fs::exists(p / kClosedMark, ec))) return true;
    if (p == root_ || !p.has_relative_path() || p == p.parent_path()) return false;
  }
}

fs::path Sandbox::receivedFolder() const { return root_ / "Downloads" / "Tessary"; }

bool Sandbox::inside(const fs::path& canonical) const {
  // Component by component: "/sandbox-other" is not inside "/sandbox".
  auto r = root_.begin(), c = canonical.begin();
  for (; r != root_.end(); ++r, ++c)
    if (c == canonical.end() || *r != *c) return false;
  return true;
}

Result<fs::path> Sandbox::resolve(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(kInvalid);
  fs::path p(path);
  if (!p.is_absolute()) return std::unexpected(kInvalid);
  for (const auto& part : p)
    if (part == "..") return std::unexpected(kOutside);
  std::error_code ec;
  // canonical() follows links, so a link inside the sandbox that points out of it is caught here too.
  fs::path c = fs::canonical(p, ec);
  if (ec) {
    // A path that doesn't exist is only "not found" when it would have been inside.
    fs::path lexical = p.lexically_normal();
    return std::unexpected(inside(lexical) ? kNotFound : kOutside);
  }
  if (!inside(c)) return std::unexpected(kOutside);
  return c;
}

Listing Sandbox::places() const {
  Listing l;
  struct Place {
    const char* name;
    fs::path path;
  };
  const Place places[] = {{"Área de trabalho", root_ / "Desktop"},
                          {"Documentos", root_ / "Documents"},
                          {"Downloads", root_ / "Downloads"},
                          {"Imagens", root_ / "Pictures"},
                          {"Disco local", root_}};
  for (const auto& p : places) {
    std::error_code ec;
    if (!fs::is_directory(p.path, ec)) continue;
    auto t = fs::last_write_time(p.path, ec);
    l.entries.push_back({p.name, p.path.string(), true, 0, ec ? "" : isoTime(t)});
  }
  return l;
}

Result<Listing> Sandbox::list(const std::string& path) const {
  auto where = resolve(path);
  if (!where) return std::unexpected(where.error());
  std::error_code ec;
  if (!fs::is_directory(*where, ec)) return std::unexpected("Isso não é uma pasta.");
  if (closed(*where)) return std::unexpected(kDenied);
  Listing l;
  l.path = where->string();
  l.parent = *where == root_ ? "" : where->parent_path().string();
  fs::directory_iterator it(*where, ec);
  if (ec) return std::unexpected("Não foi possível abrir a pasta.");
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    // Transfers in progress are nobody's business yet.
    if (name.rfind(".tessary-", 0) == 0) continue;
    std::error_code ec2;
    fs::path target = fs::canonical(e.path(), ec2);
    if (ec2 || !inside(target)) continue;
    Entry entry;
    entry.name = name;
    entry.path = e.path().string();
    entry.dir = fs::is_directory(target, ec2);
    if (!entry.dir) entry.size = fs::file_size(target, ec2);
    if (ec2) entry.size = 0;
    auto t = fs::last_write_time(target, ec2);
    entry.mod = ec2 ? "" : isoTime(t);
    l.entries.push_back(std::move(entry));
  }
  std::sort(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return lower(a.name) < lower(b.name);
  });
  return l;
}

Result<fs::path> Sandbox::file(const std::string& path) const {
  auto where = resolve(path);
  if (!where) return where;
  std::error_code ec;
  if (!fs::is_regular_file(*where, ec)) return std::unexpected("Isso não é um arquivo.");
  if (closed(*where)) return std::unexpected(kDenied);
  return where;
}

Result<Sandbox::Made> Sandbox::makeFile(const std::string& relative, std::uint64_t size) const {
  fs::path rel(relative);
  if (relative.empty() || rel.is_absolute() || relative.find('\0') != std::string::npos) return std::unexpected(kInvalid);
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::unexpected(kOutside);
  fs::path target = root_ / rel;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The folder it goes into must still be ours once links are followed.
  fs::path folder = fs::canonical(target.parent_path(), ec);
  if (ec || !inside(folder)) return std::unexpected(kOutside);
  target = folder / rel.filename();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("Não foi possível criar o arquivo.");
  // A stream cipher's output from a fixed key: fast, and the same bytes for the same size.
  static const unsigned char kSeed[crypto_stream_chacha20_KEYBYTES] = {'t', 'e', 's', 's', 'a', 'r', 'y'};
  secure::Sha256 sha;
  std::string block(1 << 20, '\0');
  unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  for (std::uint64_t done = 0, n = 0; done < size; ++n) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    std::memcpy(nonce, &n, sizeof n);
    crypto_stream_chacha20(reinterpret_cast<unsigned char*>(block.data()), len, nonce, kSeed);
    out.write(block.data(), static_cast<std::streamsize>(len));
    sha.update(std::string_view(block.data(), len));
    done += len;
  }
  out.close();
  if (!out) return std::unexpected("Não foi possível gravar o arquivo.");
  return Made{target, sha.hex()};
}

Result<std::string> Sandbox::store(const fs::path& temp, const std::string& wantedName) const {
  std::string safe = safeFileName(wantedName);
  fs::path dir = receivedFolder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = numberedName(safe, n);
    // link() never replaces an existing name, so two transfers finishing together cannot overwrite
    // each other or anything that was there.
    if (::link(temp.c_str(), (dir / candidate).c_str()) == 0) {
      fs::remove(temp, ec);
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  return std::unexpected("Não foi possível guardar o arquivo.");
}

}  // namespace agent
