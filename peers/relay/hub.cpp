#include "relay/hub.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "relay/log.h"
#include "relay/secrets.h"

namespace relay {

using nlohmann::json;

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

namespace {

std::string message(const char* type, const char* error = nullptr) {
  json m{{"type", type}};
  if (error) m["error"] = error;
  return m.dump();
}

// nullopt unless the text is a JSON object with a text `type`.
std::optional<json> parseTyped(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto t = v.find("type");
  if (t == v.end() || !t->is_string()) return std::nullopt;
  return v;
}

const std::string* textMember(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

void refuse(const std::shared_ptr<SocketSession>& s, const char* type, const char* error) {
  s->sendText(message(type, error));
  s->closeAfterFlush();
}

// The relay itself failed (its database): the reason goes to the log, the peer learns only that much.
void failed(const std::shared_ptr<SocketSession>& s, const std::string& why) {
  logLine("erro interno: " + why);
  refuse(s, "error", texts::kInternal);
}

}  // namespace

Hub::Hub(Store& store, Accounts& accounts, std::string accessKey, Recorder* recorder, HubLimits limits)
    : store_(store), accounts_(accounts), accessKey_(std::move(accessKey)), recorder_(recorder), limits_(limits) {}

void Hub::onText(const std::shared_ptr<SocketSession>& from, const std::string& text) {
  if (from->role() == SocketSession::Role::viewer)
    viewerText(from, text);
  else
    agentText(from, text);
}

void Hub::onBinary(const std::shared_ptr<SocketSession>& from, SocketSession::Message data) {
  // Binary messages mean something only inside a pairing; before one they are dropped.
  forward(from, std::move(data), true);
}

void Hub::forward(const std::shared_ptr<SocketSession>& from, SocketSession::Message data, bool binary) {
  std::string id;
  std::uint64_t pairing = 0;
  auto peer = peerOf(from, &id, &pairing);
  if (!peer) return;
  if (recorder_)
    recorder_->record(id, pairing, from->role() == SocketSession::Role::agent, binary, *data);
  peer->send(std::move(data), binary);
}

std::shared_ptr<SocketSession> Hub::peerOf(const std::shared_ptr<SocketSession>& from, std::string* machineId,
                                           std::uint64_t* pairing) {
  std::lock_guard lock(mu_);
  auto& ids = from->role() == SocketSession::Role::viewer ? viewerIds_ : agentIds_;
  auto id = ids.find(from->serial());
  if (id == ids.end()) return nullptr;
  auto entry = agents_.find(id->second);
  if (entry == agents_.end() || !entry->second.registered) return nullptr;
  auto agent = entry->second.agent.lock();
  auto viewer = entry->second.viewer.lock();
  if (!agent || !viewer) return nullptr;
  // A viewer whose pairing ended keeps no claim on the agent's next one.
  if (from->role() == SocketSession::Role::viewer && viewer != from) return nullptr;
  if (from->role() == SocketSession::Role::agent && agent != from) return nullptr;
  *machineId = id->second;
  *pairing = entry->second.pairing.pairing;
  return from->role() == SocketSession::Role::viewer ? agent : viewer;
}

// ---- viewer side ----

void Hub::viewerText(const std::shared_ptr<SocketSession>& viewer, const std::string& text) {
  bool paired;
  {
    std::lock_guard lock(mu_);
    paired = viewerIds_.count(viewer->serial()) != 0;
  }
  auto msg = parseTyped(text);
  if (!msg) return;  // not JSON, not an object, no type: ignored
  const std::string& type = (*msg)["type"].get_ref<const std::string&>();
  if (!paired) {
    // One join per connection: a viewer whose pairing ended is on its way out.
    if (type == "join" && !viewer->joined()) join(viewer, *msg);
    return;
  }
  // The viewer's half of the key exchange is all an agent hears from it as text.
  if (type == "pake") forward(viewer, std::make_shared<const std::string>(text), false);
}

void Hub::join(const std::shared_ptr<SocketSession>& viewer, const json& msg) {
  const std::string* id = textMember(msg, "id");
  const std::string* key = textMember(msg, "accessKey");
  const std::string* token = textMember(msg, "token");
  if (!id || !key || !token) return refuse(viewer, "error", texts::kBadJoin);
  if (!sameSecret(*key, accessKey_)) return refuse(viewer, "denied", texts::kBadAccessKey);
  auto signedIn = accounts_.technicianForToken(*token);
  if (!signedIn) return failed(viewer, signedIn.error());
  if (!*signedIn) return refuse(viewer, "denied", texts::kSessionExpired);
  const Technician& tech = **signedIn;
  auto found = store_.machine(*id);
  if (!found) return failed(viewer, found.error());
  const auto& machine = *found;
  if (!machine || machine->orgId != tech.orgId) return refuse(viewer, "error", texts::kMachineNotFound);

  std::shared_ptr<SocketSession> agent;
  const char* refusal = nullptr;
  bool waits = false;
  PairingInfo info;
  {
    std::lock_guard lock(mu_);
    auto entry = agents_.find(*id);
    if (entry != agents_.end() && entry->second.registered) agent = entry->second.agent.lock();
    if (!agent) {
      refusal = machine->seedOnline ? texts::kMachineUnavailable : texts::kMachineOffline;
    } else if (entry->second.viewer.lock()) {
      refusal = texts::kMachineBusy;
    } else if (entry->second.draining) {
      // The last technician has just left; this one (often the same, reconnecting) gets the agent once it
      // has finished with the old session. One waits at a time: a second would only be refused later.
      auto& waiter = entry->second.waiter;
      if (waiter && waiter->viewer.lock()) {
        refusal = texts::kMachineBusy;
      } else {
        if (waiter) waitingIds_.erase(waiter->serial);
        waiter = Waiter{viewer, viewer->serial(), tech.email, tech.name};
        waitingIds_[viewer->serial()] = *id;
        waits = true;
      }
    } else {
      info = PairingInfo{*id, tech.email, tech.name, utcNow(), ++pairings_};
      entry->second.viewer = viewer;
      entry->second.pairing = info;
      viewerIds_[viewer->serial()] = *id;
    }
  }
  if (refusal) return refuse(viewer, "error", refusal);
  viewer->markJoined();
  if (waits) {
    viewer->setDeadline(limits_.drainWait, [this, weak = std::weak_ptr<SocketSession>(viewer)] {
      if (auto v = weak.lock()) waitExpired(v);
    });
    logLine(tech.email + " aguarda o fim da sessão anterior de " + *id);
    return;
  }
  announce(viewer, agent, info);
}

void Hub::announce(const std::shared_ptr<SocketSession>& viewer, const std::shared_ptr<SocketSession>& agent,
                   const PairingInfo& info) {
  if (auto recorded = store_.recordAccess(info.id, info.since, info.name); !recorded)
    logLine("erro interno: o último acesso a " + info.id + " não foi gravado: " + recorded.error());
  // `joined` goes out first: the agent answers `viewer` with its `pake`, which must not overtake it.
  viewer->sendText(message("joined"));
  agent->sendText(json{{"type", "viewer"}, {"by", info.email}}.dump());
  logLine("sessão " + std::to_string(info.pairing) + ": " + info.email + " conectado a " + info.id);
}

void Hub::waitExpired(const std::shared_ptr<SocketSession>& viewer) {
  {
    std::lock_guard lock(mu_);
    auto id = waitingIds_.find(viewer->serial());
    if (id == waitingIds_.end()) return;  // paired or gone in the meantime
    auto entry = agents_.find(id->second);
    if (entry != agents_.end() && entry->second.waiter && entry->second.waiter->serial == viewer->serial())
      entry->second.waiter.reset();
    waitingIds_.erase(id);
  }
  refuse(viewer, "error", texts::kMachineBusy);
}

// ---- agent side ----

void Hub::agentText(const std::shared_ptr<SocketSession>& agent, const std::string& text) {
  bool registered;
  {
    std::lock_guard lock(mu_);
    auto id = agentIds_.find(agent->serial());
    registered = id != agentIds_.end() && agents_.count(id->second) && agents_[id->second].registered;
  }
  auto msg = parseTyped(text);
  if (!msg) return;
  const std::string& type = (*msg)["type"].get_ref<const std::string&>();
  if (!registered) {
    if (type == "hello" && !agent->joined()) hello(agent, *msg);
    return;
  }
  if (type == "idle") {
    idle(agent);
  } else if (type == "pake" || type == "pake_ok") {
    // While the agent drains it has no viewer, so these go nowhere.
    forward(agent, std::make_shared<const std::string>(text), false);
  } else if (type == "refuse" || type == "stop") {
    auto viewer = unpair(agent);
    if (!viewer) return;
    if (type == "refuse") {
      const std::string* why = textMember(*msg, "error");
      json denied{{"type", "denied"}, {"error", why && !why->empty() ? *why : std::string(texts::kAccessRefused)}};
      viewer->sendText(denied.dump());
    } else {
      viewer->sendText(message("ended"));
    }
    viewer->closeAfterFlush();
  }
}

void Hub::hello(const std::shared_ptr<SocketSession>& agent, const json& msg) {
  const std::string* key = textMember(msg, "accessKey");
  const std::string* org = textMember(msg, "org");
  const std::string* id = textMember(msg, "id");
  const std::string* deviceKey = textMember(msg, "deviceKey");
  if (!key || !org || !id || !deviceKey) return refuse(agent, "error", texts::kBadHello);
  auto name = msg.find("name");
  auto version = msg.find("version");
  auto installed = msg.find("installed");
  if ((name != msg.end() && !name->is_string()) || (version != msg.end() && !version->is_string()) ||
      (installed != msg.end() && !installed->is_boolean()))
    return refuse(agent, "error", texts::kBadHello);
  if (!sameSecret(*key, accessKey_)) return refuse(agent, "error", texts::kBadAccessKey);
  auto foundOrg = store_.orgByAgentKeyHash(sha256(*org));
  if (!foundOrg) return failed(agent, foundOrg.error());
  const auto& orgRow = *foundOrg;
  if (!orgRow) return refuse(agent, "error", texts::kBadOrgKey);
  if (!isMachineId(*id)) return refuse(agent, "error", texts::kBadMachineId);
  if (deviceKey->size() < 16) return refuse(agent, "error", texts::kShortDeviceKey);

  {
    // Hold the ID before checking the claim, so that two agents racing for one ID cannot both get it.
    std::lock_guard lock(mu_);
    auto entry = agents_.find(*id);
    if (entry != agents_.end() && entry->second.agent.lock()) {
      agent->sendText(message("error", texts::kAlreadyOnline));
      agent->closeAfterFlush();
      return;
    }
    Agent fresh;
    fresh.agent = agent;
    agents_[*id] = std::move(fresh);
    agentIds_[agent->serial()] = *id;
  }
  auto claim = store_.claimMachine(*id, orgRow->id, name != msg.end() ? name->get<std::string>() : "",
                                   version != msg.end() ? version->get<std::string>() : "",
                                   installed != msg.end() ? installed->get<bool>() : true, sha256(*deviceKey));
  if (!claim || *claim != Claim::ok) {
    {
      std::lock_guard lock(mu_);
      agents_.erase(*id);
      agentIds_.erase(agent->serial());
    }
    if (!claim) return failed(agent, claim.error());
    return refuse(agent, "error", *claim == Claim::wrongDeviceKey ? texts::kWrongDeviceKey : texts::kOtherOrg);
  }
  {
    std::lock_guard lock(mu_);
    agents_[*id].registered = true;
  }
  agent->markJoined();
  agent->sendText(message("registered"));
  logLine("agente online: " + *id + " (" + orgRow->name + ")");
}

void Hub::idle(const std::shared_ptr<SocketSession>& agent) {
  std::shared_ptr<SocketSession> viewer;
  PairingInfo info;
  {
    std::lock_guard lock(mu_);
    auto id = agentIds_.find(agent->serial());
    if (id == agentIds_.end()) return;
    auto entry = agents_.find(id->second);
    if (entry == agents_.end() || entry->second.agent.lock() != agent || !entry->second.draining) return;
    entry->second.draining = false;
    if (auto& waiter = entry->second.waiter) {
      waitingIds_.erase(waiter->serial);
      viewer = waiter->viewer.lock();
      if (viewer) {
        info = PairingInfo{id->second, waiter->email, waiter->name, utcNow(), ++pairings_};
        entry->second.viewer = viewer;
        entry->second.pairing = info;
        viewerIds_[viewer->serial()] = id->second;
      }
      waiter.reset();
    }
  }
  agent->clearDeadline();
  if (!viewer) return;
  viewer->clearDeadline();
  announce(viewer, agent, info);
}

void Hub::drainExpired(const std::shared_ptr<SocketSession>& agent, std::uint64_t drain) {
  std::shared_ptr<SocketSession> waiting;
  std::string machineId;
  {
    std::lock_guard lock(mu_);
    auto id = agentIds_.find(agent->serial());
    if (id == agentIds_.end()) return;
    auto entry = agents_.find(id->second);
    if (entry == agents_.end() || entry->second.agent.lock() != agent || !entry->second.draining ||
        entry->second.drain != drain)
      return;
    if (entry->second.waiter) {
      waiting = entry->second.waiter->viewer.lock();
      waitingIds_.erase(entry->second.waiter->serial);
    }
    // Offline from now on, while its socket closes: the ID is free for the agent to register again.
    machineId = id->second;
    agents_.erase(entry);
    agentIds_.erase(id);
  }
  logLine("agente " + machineId + " não confirmou o fim da sessão; desconectado");
  refuse(agent, "error", texts::kNoIdle);
  if (waiting) {
    waiting->clearDeadline();
    refuse(waiting, "error", texts::kMachineOffline);
  }
}

std::shared_ptr<SocketSession> Hub::unpair(const std::shared_ptr<SocketSession>& agent) {
  std::lock_guard lock(mu_);
  auto id = agentIds_.find(agent->serial());
  if (id == agentIds_.end()) return nullptr;
  auto entry = agents_.find(id->second);
  if (entry == agents_.end()) return nullptr;
  auto viewer = entry->second.viewer.lock();
  entry->second.viewer.reset();
  if (viewer) {
    viewerIds_.erase(viewer->serial());
    logLine("sessão " + std::to_string(entry->second.pairing.pairing) + " encerrada");
  }
  return viewer;
}

// ---- both ----

void Hub::onClosed(const std::shared_ptr<SocketSession>& from) {
  if (from->role() == SocketSession::Role::viewer) {
    std::shared_ptr<SocketSession> agent;
    std::uint64_t pairing = 0, drain = 0;
    {
      std::lock_guard lock(mu_);
      if (auto waiting = waitingIds_.find(from->serial()); waiting != waitingIds_.end()) {
        auto entry = agents_.find(waiting->second);
        if (entry != agents_.end() && entry->second.waiter && entry->second.waiter->serial == from->serial())
          entry->second.waiter.reset();
        waitingIds_.erase(waiting);
        return;
      }
      auto id = viewerIds_.find(from->serial());
      if (id == viewerIds_.end()) return;
      auto entry = agents_.find(id->second);
      if (entry != agents_.end() && entry->second.viewer.lock() == from) {
        entry->second.viewer.reset();
        agent = entry->second.agent.lock();
        pairing = entry->second.pairing.pairing;
        if (agent) {
          entry->second.draining = true;
          drain = ++entry->second.drain;
        }
      }
      viewerIds_.erase(id);
    }
    if (agent) {
      agent->sendText(message("viewer_left"));
      agent->setDeadline(limits_.drainTimeout, [this, weak = std::weak_ptr<SocketSession>(agent), drain] {
        if (auto a = weak.lock()) drainExpired(a, drain);
      });
      logLine("sessão " + std::to_string(pairing) + ": o técnico saiu");
    }
    return;
  }
  std::shared_ptr<SocketSession> viewer, waiting;
  std::string machineId;
  {
    std::lock_guard lock(mu_);
    auto id = agentIds_.find(from->serial());
    if (id == agentIds_.end()) return;
    machineId = id->second;
    auto entry = agents_.find(id->second);
    if (entry != agents_.end() && entry->second.agent.lock() == from) {
      viewer = entry->second.viewer.lock();
      if (viewer) viewerIds_.erase(viewer->serial());
      if (entry->second.waiter) {
        waiting = entry->second.waiter->viewer.lock();
        waitingIds_.erase(entry->second.waiter->serial);
      }
      agents_.erase(entry);
    }
    agentIds_.erase(id);
  }
  logLine("agente offline: " + machineId);
  if (viewer) viewer->closeAfterFlush();
  if (waiting) {
    waiting->clearDeadline();
    refuse(waiting, "error", texts::kMachineOffline);
  }
}

bool Hub::isOnline(const std::string& machineId) {
  std::lock_guard lock(mu_);
  auto entry = agents_.find(machineId);
  return entry != agents_.end() && entry->second.registered && entry->second.agent.lock();
}

std::vector<PairingInfo> Hub::pairings() {
  std::lock_guard lock(mu_);
  std::vector<PairingInfo> out;
  for (auto& [id, entry] : agents_)
    if (entry.viewer.lock()) out.push_back(entry.pairing);
  return out;
}

}  // namespace relay
