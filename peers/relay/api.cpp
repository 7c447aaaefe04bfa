#include "relay/api.h"

#include <expected>

#include <nlohmann/json.hpp>

#include "relay/assistant.h"
#include "relay/body.h"
#include "relay/secrets.h"

namespace relay {

using nlohmann::json;

namespace texts {
inline constexpr const char* kNotFound = "Endereço não encontrado.";
inline constexpr const char* kMethod = "Método não permitido.";
inline constexpr const char* kWebSocketOnly = "Este endereço aceita apenas conexões WebSocket.";
inline constexpr const char* kTooLarge = "Pedido grande demais (máximo de 64 KiB).";
inline constexpr const char* kNotJson = "Pedido inválido: o corpo não é um JSON válido.";
inline constexpr const char* kNotObject = "Pedido inválido: o corpo deve ser um objeto JSON.";
inline constexpr const char* kEmptyQuestion = "Escreva uma pergunta para o assistente.";
inline constexpr const char* kBadDevKey = "Chave de desenvolvimento inválida.";
inline constexpr const char* kNoOrg = "Informe a organização (\"org\") do computador.";
inline constexpr const char* kUnknownOrg = "Organização desconhecida.";
inline constexpr const char* kIdMismatch = "O ID do corpo difere do ID do endereço.";
inline constexpr const char* kBadAdvance = "Pedido inválido: \"advance\" é um número inteiro de segundos, de 0 a 86400.";
inline constexpr const char* kBadScript =
    "Pedido inválido: \"answers\" deve ser uma lista de {\"status\": 200 a 599, \"body\": JSON}.";
}  // namespace texts

namespace {

constexpr const char* kNever = "0001-01-01T00:00:00Z";

Reply methodNotAllowed(const char* allow) {
  Reply r = errorReply(405, texts::kMethod);
  r.headers.emplace_back("Allow", allow);
  return r;
}

// A POST body that must be a JSON object, or the reply to send instead.
std::expected<json, Reply> objectBody(const ApiRequest& req) {
  json v = json::parse(req.body, nullptr, false);
  if (v.is_discarded()) return std::unexpected(errorReply(400, texts::kNotJson));
  if (!v.is_object()) return std::unexpected(errorReply(400, texts::kNotObject));
  return v;
}

bool isGet(const std::string& m) { return m == "GET" || m == "HEAD"; }

}  // namespace

Api::Api(Store& store, Accounts& accounts, Hub& hub, ApiSettings settings)
    : store_(store), accounts_(accounts), hub_(hub), settings_(std::move(settings)) {}

Reply Api::handle(const ApiRequest& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  constexpr std::string_view api = "/remote/api/", dev = "/remote/dev/";

  if (path == "/remote/viewer" || path == "/remote/agent") {
    if (!isGet(req.method)) return methodNotAllowed("GET");
    Reply r = errorReply(426, texts::kWebSocketOnly);
    r.headers.emplace_back("Upgrade", "websocket");
    return r;
  }

  if (path.rfind(api, 0) == 0) {
    std::string route = path.substr(api.size());
    bool post = route == "auth/login" || route == "auth/invite" || route == "auth/verify" ||
                route == "auth/logout" || route == "assistant";
    bool get = route == "me" || route == "devices";
    if (!post && !get) return errorReply(404, texts::kNotFound);
    if (post && req.method != "POST") return methodNotAllowed("POST");
    if (get && !isGet(req.method)) return methodNotAllowed("GET, HEAD");
    if (req.bodyTooLarge) return errorReply(400, texts::kTooLarge);

    std::string bearer = bearerToken(req.authorization);
    if (route == "me") return accounts_.me(bearer);
    if (route == "auth/logout") return accounts_.logout(bearer);
    if (route == "devices" || route == "assistant") {
      // The token first: a signed-out caller learns nothing about what its body should hold.
      auto t = accounts_.technicianForToken(bearer);
      if (!t) return internalError(t.error());
      if (!*t) return errorReply(401, texts::kSessionExpired);
      if (route == "devices") return devices(**t);
      auto body = objectBody(req);
      if (!body) return body.error();
      return assistant(**t, *body);
    }
    auto body = objectBody(req);
    if (!body) return body.error();
    if (route == "auth/login") return accounts_.login(*body);
    if (route == "auth/invite") return accounts_.invite(*body);
    return accounts_.verify(*body);
  }

  if (settings_.devApi && path.rfind(dev, 0) == 0) {
    std::string route = path.substr(dev.size());
    constexpr std::string_view machines = "machines/";
    bool machine = route.rfind(machines, 0) == 0 && route.size() > machines.size() &&
                   route.find('/', machines.size()) == std::string::npos;
    bool assistant = route == "assistant";
    if (!machine && !assistant && route != "sessions" && route != "clock") return errorReply(404, texts::kNotFound);
    if (machine && req.method != "PUT" && req.method != "DELETE") return methodNotAllowed("DELETE, PUT");
    if (route == "sessions" && !isGet(req.method)) return methodNotAllowed("GET, HEAD");
    if (route == "clock" && !isGet(req.method) && req.method != "POST") return methodNotAllowed("GET, HEAD, POST");
    if (assistant && !isGet(req.method) && req.method != "PUT") return methodNotAllowed("GET, HEAD, PUT");
    if (req.bodyTooLarge) return errorReply(400, texts::kTooLarge);
    if (!sameSecret(req.devKey, settings_.accessKey)) return errorReply(403, texts::kBadDevKey);
    if (route == "sessions") return sessions();
    if (route == "clock") return clock(req);
    if (assistant && req.method == "PUT") {
      auto body = objectBody(req);
      if (!body) return body.error();
      return scriptAnswers(*body);
    }
    if (assistant) return questions();
    std::string id = route.substr(machines.size());
    if (!isMachineId(id)) return errorReply(400, texts::kBadMachineId);
    if (req.method == "DELETE") return deleteMachine(id);
    auto body = objectBody(req);
    if (!body) return body.error();
    return putMachine(id, *body);
  }

  return errorReply(404, texts::kNotFound);
}

json Api::machineJson(const Machine& m) {
  return json{{"id", m.id},
              {"name", m.name},
              {"online", m.seedOnline || hub_.isOnline(m.id)},
              {"version", m.version},
              {"installed", m.installed},
              {"lastAccess", m.lastAccess.empty() ? kNever : m.lastAccess},
              {"lastBy", m.lastBy}};
}

Reply Api::devices(const Technician& t) {
  auto machines = store_.machinesOf(t.orgId);
  if (!machines) return internalError(machines.error());
  json list = json::array();
  for (auto& m : *machines) list.push_back(machineJson(m));
  return okReply(std::move(list));
}

Reply Api::assistant(const Technician& t, const json& body) {
  BodyReader in(body);
  auto id = in.text("id");
  auto message = in.text("message");
  if (in.failed()) return in.failure();
  auto found = store_.machine(*id);
  if (!found) return internalError(found.error());
  const auto& machine = *found;
  if (!machine || machine->orgId != t.orgId) return errorReply(404, texts::kMachineNotFound);
  if (message->find_first_not_of(" \t\r\n") == std::string::npos) return errorReply(400, texts::kEmptyQuestion);
  std::optional<Reply> scripted;
  if (settings_.devApi) {
    std::lock_guard lock(questionsMu_);
    questions_.push_back(Question{*id, t.email, *message});
    if (questions_.size() > kKeptQuestions) questions_.pop_front();
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    }
  }
  Reply r = scripted ? std::move(*scripted) : okReply(json{{"reply", assistantAnswer(*message)}});
  r.delay = settings_.assistantDelay;
  return r;
}

// {"answers":[{"status":200,"body":<any JSON>}, …]}: the next questions get these answers, in order, in
// place of the rules' (status 200 and body {} when left out). A new script replaces what is left of the
// last one; an empty list goes back to the rules.
Reply Api::scriptAnswers(const json& body) {
  auto answers = body.find("answers");
  if (answers == body.end() || !answers->is_array()) return errorReply(400, texts::kBadScript);
  std::deque<Reply> script;
  for (auto& a : *answers) {
    if (!a.is_object()) return errorReply(400, texts::kBadScript);
    auto status = a.find("status");
    int code = 200;
    if (status != a.end()) {
      if (!status->is_number_integer() || *status < 200 || *status > 599) return errorReply(400, texts::kBadScript);
      code = status->get<int>();
    }
    auto answer = a.find("body");
    script.push_back(Reply{code, answer == a.end() ? json::object() : *answer, {}, {}});
  }
  std::lock_guard lock(questionsMu_);
  scripted_ = std::move(script);
  return okReply(json{{"queued", scripted_.size()}});
}

Reply Api::putMachine(const std::string& id, const json& bodyIn) {
  json body = bodyIn;
  auto given = body.find("id");
  if (given == body.end())
    body["id"] = id;
  else if (!given->is_string() || given->get<std::string>() != id)
    return errorReply(400, texts::kIdMismatch);
  auto patch = parseMachine(body, "", true);
  if (!patch) return errorReply(400, "Pedido inválido: " + patch.error() + ".");

  std::int64_t orgId = 0;
  auto existing = store_.machine(id);
  if (!existing) return internalError(existing.error());
  if (patch->org) {
    auto org = store_.orgByName(*patch->org);
    if (!org) return internalError(org.error());
    if (!*org) return errorReply(400, texts::kUnknownOrg);
    orgId = (*org)->id;
  } else if (*existing) {
    orgId = (*existing)->orgId;
  } else {
    auto all = store_.orgs();
    if (!all) return internalError(all.error());
    if (all->size() != 1) return errorReply(400, texts::kNoOrg);
    orgId = (*all)[0].id;
  }
  auto done = store_.upsertMachine(orgId, *patch);
  if (!done) return internalError(done.error());
  auto stored = store_.machine(id);
  if (!stored) return internalError(stored.error());
  if (!*stored) return internalError("o computador " + id + " não foi gravado");
  return okReply(machineJson(**stored));
}

Reply Api::deleteMachine(const std::string& id) {
  auto deleted = store_.deleteMachine(id);
  if (!deleted) return internalError(deleted.error());
  if (!*deleted) return errorReply(404, texts::kMachineNotFound);
  return okReply(json::object());
}

Reply Api::clock(const ApiRequest& req) {
  if (!settings_.clock) return errorReply(404, texts::kNotFound);
  if (isGet(req.method)) return okReply(json{{"now", settings_.clock->now()}});
  auto body = objectBody(req);
  if (!body) return body.error();
  auto advance = body->find("advance");
  // Forward only, and at most a day at a time: tokens and tickets expire by this clock.
  if (advance == body->end() || !advance->is_number_integer() || advance->get<std::int64_t>() < 0 ||
      advance->get<std::int64_t>() > 86400)
    return errorReply(400, texts::kBadAdvance);
  return okReply(json{{"now", settings_.clock->advance(advance->get<std::int64_t>())}});
}

Reply Api::questions() {
  json list = json::array();
  std::lock_guard lock(questionsMu_);
  for (auto& q : questions_) list.push_back(json{{"id", q.id}, {"email", q.email}, {"message", q.message}});
  return okReply(std::move(list));
}

Reply Api::sessions() {
  json list = json::array();
  for (auto& p : hub_.pairings())
    list.push_back(json{{"id", p.id}, {"email", p.email}, {"name", p.name}, {"since", p.since}, {"pairing", p.pairing}});
  return okReply(std::move(list));
}

}  // namespace relay
