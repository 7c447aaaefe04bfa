#include "relay/seed.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/totp.h"

namespace relay {

using nlohmann::json;

bool isMachineId(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= email.size()) return false;
  if (email.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : email)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

bool isUtcTimestamp(std::string_view t) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return false;
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return false;
  if (y < 1 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxDay = days[mo - 1];
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && leap) maxDay = 29;
  return d >= 1 && d <= maxDay;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Walks one JSON object, remembering the first problem with its place.
class Fields {
 public:
  Fields(const json& obj, std::string where, std::string& error) : obj_(obj), where_(std::move(where)), error_(error) {}

  bool isObject() {
    if (obj_.is_object()) return true;
    fail(where_, "deve ser um objeto");
    return false;
  }
  // Members that nobody reads are most often typing mistakes: refuse them.
  void only(std::initializer_list<std::string_view> known) {
    for (auto& [key, _] : obj_.items()) {
      bool found = false;
      for (auto k : known) found = found || k == key;
      if (!found) fail(at(key), "membro desconhecido");
    }
  }
  std::optional<std::string> text(std::string_view key, bool required) {
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (required) fail(at(key), "membro obrigatório ausente (texto)");
      return std::nullopt;
    }
    if (!it->is_string()) {
      fail(at(key), "deve ser um texto");
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::optional<bool> flag(std::string_view key) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return std::nullopt;
    if (!it->is_boolean()) {
      fail(at(key), "deve ser true ou false");
      return std::nullopt;
    }
    return it->get<bool>();
  }
  const json* list(std::string_view key) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    if (!it->is_array()) {
      fail(at(key), "deve ser uma lista");
      return nullptr;
    }
    return &*it;
  }
  std::string at(std::string_view key) const { return where_.empty() ? std::string(key) : where_ + "." + std::string(key); }
  void fail(const std::string& place, std::string_view what) {
    if (error_.empty()) error_ = place + ": " + std::string(what);
  }
  bool failed() const { return !error_.empty(); }

 private:
  const json& obj_;
  std::string where_;
  std::string& error_;
};

std::string item(const std::string& where, std::string_view key, std::size_t i) {
  return where + "." + std::string(key) + "[" + std::to_string(i) + "]";
}

std::string normaliseSecret(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

Result<MachinePatch> parseMachine(const json& v, const std::string& where, bool allowOrg) {
  std::string error;
  Fields f(v, where, error);
  if (!f.isObject()) return std::unexpected(error);
  if (allowOrg)
    f.only({"id", "name", "version", "installed", "lastAccess", "lastBy", "online", "org"});
  else
    f.only({"id", "name", "version", "installed", "lastAccess", "lastBy", "online"});
  MachinePatch m;
  if (auto id = f.text("id", true)) {
    if (!isMachineId(*id)) f.fail(f.at("id"), "o ID tem 12 dígitos decimais");
    m.id = *id;
  }
  m.name = f.text("name", false);
  m.version = f.text("version", false);
  m.installed = f.flag("installed");
  if (auto last = f.text("lastAccess", false)) {
    if (!last->empty() && !isUtcTimestamp(*last))
      f.fail(f.at("lastAccess"), "data inválida (use AAAA-MM-DDTHH:MM:SSZ, em UTC)");
    m.lastAccess = *last;
  }
  m.lastBy = f.text("lastBy", false);
  m.online = f.flag("online");
  if (allowOrg) m.org = f.text("org", false);
  if (f.failed()) return std::unexpected(error);
  return m;
}

Result<Seed> parseSeed(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected("JSON inválido (byte " + std::to_string(e.byte) + ")");
  }
  std::string error;
  Fields top(doc, "", error);
  if (!top.isObject()) return std::unexpected("o documento deve ser um objeto com o membro \"orgs\"");
  top.only({"orgs"});
  const json* orgs = top.list("orgs");
  if (!orgs && !top.failed()) top.fail("orgs", "membro obrigatório ausente (lista)");
  if (top.failed()) return std::unexpected(error);

  Seed seed;
  std::map<std::string, std::string> emails, machines, invites, orgNames, agentKeys;  // value: first place
  auto unique = [&](std::map<std::string, std::string>& seen, const std::string& key, const std::string& place,
                    std::string_view what) {
    auto [it, inserted] = seen.emplace(key, place);
    if (!inserted && error.empty()) error = place + ": " + std::string(what) + " repetido (já em " + it->second + ")";
  };

  for (std::size_t oi = 0; oi < orgs->size() && error.empty(); ++oi) {
    std::string ow = "orgs[" + std::to_string(oi) + "]";
    Fields of((*orgs)[oi], ow, error);
    if (!of.isObject()) break;
    of.only({"name", "agentKey", "technicians", "invites", "machines"});
    SeedOrg org;
    if (auto name = of.text("name", true)) {
      if (name->empty()) of.fail(of.at("name"), "não pode ser vazio");
      org.name = *name;
      unique(orgNames, org.name, of.at("name"), "nome de organização");
    }
    if (auto key = of.text("agentKey", false)) {
      if (key->size() < 16) of.fail(of.at("agentKey"), "use ao menos 16 caracteres");
      org.agentKey = *key;
      unique(agentKeys, org.agentKey, of.at("agentKey"), "agentKey");
    }
    const json* techs = of.list("technicians");
    const json* invs = of.list("invites");
    const json* machs = of.list("machines");

    for (std::size_t i = 0; techs && i < techs->size() && error.empty(); ++i) {
      std::string w = item(ow, "technicians", i);
      Fields f((*techs)[i], w, error);
      if (!f.isObject()) break;
      f.only({"email", "password", "name", "totpSecret", "canSkipSetup"});
      SeedTechnician t;
      if (auto email = f.text("email", true)) {
        if (!isEmail(*email)) f.fail(f.at("email"), "e-mail inválido");
        t.email = lowerAscii(*email);
        unique(emails, t.email, f.at("email"), "e-mail");
      }
      if (auto pw = f.text("password", true)) {
        if (pw->empty()) f.fail(f.at("password"), "não pode ser vazia");
        t.password = *pw;
      }
      t.name = f.text("name", false).value_or("");
      if (t.name.empty()) t.name = t.email.substr(0, t.email.find('@'));
      if (auto secret = f.text("totpSecret", false)) {
        std::string s = normaliseSecret(*secret);
        auto bytes = totp::base32Decode(s);
        if (!bytes || bytes->size() < 10)
          f.fail(f.at("totpSecret"), "segredo base32 inválido (letras A–Z e dígitos 2–7, ao menos 16 caracteres)");
        t.totpSecret = s;
      }
      t.canSkipSetup = f.flag("canSkipSetup").value_or(false);
      org.technicians.push_back(std::move(t));
    }
    for (std::size_t i = 0; invs && i < invs->size() && error.empty(); ++i) {
      std::string w = item(ow, "invites", i);
      Fields f((*invs)[i], w, error);
      if (!f.isObject()) break;
      f.only({"code", "email", "name", "canSkipSetup"});
      SeedInvite inv;
      if (auto code = f.text("code", true)) {
        if (code->size() < 6) f.fail(f.at("code"), "use ao menos 6 caracteres");
        inv.code = *code;
        unique(invites, inv.code, f.at("code"), "código de convite");
      }
      if (auto email = f.text("email", false)) {
        if (!isEmail(*email)) f.fail(f.at("email"), "e-mail inválido");
        inv.email = lowerAscii(*email);
      }
      inv.name = f.text("name", false).value_or("");
      inv.canSkipSetup = f.flag("canSkipSetup").value_or(false);
      org.invites.push_back(std::move(inv));
    }
    for (std::size_t i = 0; machs && i < machs->size() && error.empty(); ++i) {
      std::string w = item(ow, "machines", i);
      auto m = parseMachine((*machs)[i], w, false);
      if (!m) {
        error = m.error();
        break;
      }
      unique(machines, m->id, w + ".id", "ID");
      org.machines.push_back(std::move(*m));
    }
    seed.orgs.push_back(std::move(org));
  }
  if (!error.empty()) return std::unexpected(error);
  return seed;
}

Result<Seed> loadSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": não foi possível abrir o arquivo");
  std::stringstream ss;
  ss << in.rdbuf();
  auto seed = parseSeed(ss.str());
  if (!seed) return std::unexpected(path + ": " + seed.error());
  return seed;
}

}  // namespace relay
