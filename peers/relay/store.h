#pragma once
// The relay's durable records in SQLite: organisations, technicians, invites, sign-in tokens and
// machines. Every statement is prepared with bound parameters; no SQL is ever built from input.
// One connection, used under one mutex: calls are short, and the slow work (password hashing) happens
// before a call, never inside one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay/seed.h"

struct sqlite3;

namespace relay {

struct Org {
  std::int64_t id = 0;
  std::string name;
};

struct Technician {
  std::int64_t id = 0;
  std::int64_t orgId = 0;
  std::string org;  // the organisation's name
  std::string email;
  std::string name;
  std::string passwordHash;
  std::string totpSecret;  // empty: no authenticator enrolled
  bool canSkipSetup = false;
  std::int64_t lastStep = -1;  // last authenticator step accepted
};

struct Machine {
  std::string id;
  std::int64_t orgId = 0;
  std::string name;
  std::string version;
  bool installed = false;
  std::string lastAccess;  // empty: never accessed
  std::string lastBy;
  bool seedOnline = false;
  bool hasDeviceKey = false;
};

struct Invite {
  std::int64_t orgId = 0;
  std::optional<std::string> email;
  std::string name;
  bool canSkipSetup = false;
  bool used = false;
};

// An invite redeemed, or why not.
enum class Redeem { created, inviteGone, emailTaken };
struct Redeemed {
  Redeem outcome = Redeem::created;
  std::int64_t technicianId = 0;  // the new account, when created
};
enum class Claim { ok, wrongDeviceKey, otherOrg };

// Every call that touches the database answers its failure (the database's own message) as an error, so
// that a broken or unreadable database is never taken for a record that does not exist.
class Store {
 public:
  // "" opens a private in-memory database.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Organisations. `agentKeyHash` empty: leave the key as it is (or none for a new organisation).
  Result<std::int64_t> ensureOrg(const std::string& name, const std::string& agentKeyHash);
  Result<std::optional<Org>> orgByName(const std::string& name);
  Result<std::optional<Org>> orgByAgentKeyHash(const std::string& agentKeyHash);
  Result<std::vector<Org>> orgs();

  // Technicians (e-mail in lower case).
  Result<std::optional<Technician>> technicianByEmail(const std::string& email);
  Result<std::optional<Technician>> technicianById(std::int64_t id);
  Result<std::int64_t> insertTechnician(const Technician& t);
  // Replaces password, authenticator and skip rule; forgets the last used step.
  Status resetTechnician(const Technician& t);
  // Both take only a step later than the last one accepted (true), so two requests racing with the same
  // code cannot both win.
  Result<bool> completeEnrolment(std::int64_t technicianId, const std::string& secret, std::int64_t step);
  Result<bool> useStep(std::int64_t technicianId, std::int64_t step);

  // Sign-in tokens, stored only as their SHA-256.
  Status addToken(const std::string& tokenHash, std::int64_t technicianId, std::int64_t created, std::int64_t expires);
  Result<std::optional<Technician>> technicianByToken(const std::string& tokenHash, std::int64_t now);
  Result<bool> revokeToken(const std::string& tokenHash);  // false: no such token

  // Invites, stored only as the SHA-256 of their code.
  Result<bool> addInviteIfMissing(const std::string& codeHash, std::int64_t orgId, const SeedInvite& invite);
  Result<std::optional<Invite>> invite(const std::string& codeHash);
  // Marks the invite used and creates the technician, both or neither.
  Result<Redeemed> redeemInvite(const std::string& codeHash, const Technician& t);

  // Machines.
  Result<std::vector<Machine>> machinesOf(std::int64_t orgId);
  Result<std::optional<Machine>> machine(const std::string& id);
  // Creates the machine in `orgId` or changes the members that the patch names (and moves it to orgId).
  Status upsertMachine(std::int64_t orgId, const MachinePatch& patch);
  Result<bool> deleteMachine(const std::string& id);  // false: no such machine
  Status recordAccess(const std::string& id, const std::string& when, const std::string& by);
  // An agent's registration: the first one of an ID stores the hash of its device key, later ones must
  // present the same key. Creates the machine when it is new; updates name, version and installed.
  Result<Claim> claimMachine(const std::string& id, std::int64_t orgId, const std::string& name,
                             const std::string& version, bool installed, const std::string& deviceKeyHash);
  Status forgetDeviceKey(const std::string& id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace relay
