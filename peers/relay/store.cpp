/*
 * Keeps organizations, technicians, invites, tokens and machines in one SQLite database.
 * Store::open prepares the file and the schema; after that each method takes the mutex, prepares a
 * short-lived statement, binds, steps and copies the result out. The lock also ties
 * sqlite3_changes and the last inserted id to the statement they belong to, since both are state
 * of the shared connection. Store methods do not call one another, so the lock is never taken
 * twice. Failures come back as values with a message, apart from "no such row", which is an empty
 * optional or false.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay {

namespace {

// One prepared statement; parameters bound by position, from 1. The first failure to prepare or to bind
// is kept with the database's message, and the statement then never runs: a statement with a parameter
// missing could match nothing and read as "not found".
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  // Finalizing the null statement left by a failed prepare does nothing.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary may be bound,
    // as upsertMachine does with value_or.
    if (usable()) check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& optText(int i, const std::optional<std::string>& v) {
    if (!v) return null(i);
    return text(i, *v);
  }
  // SQLite never treats a BLOB and a TEXT value as equal, even with the same bytes. The hashes in
  // BLOB columns must therefore be bound with this both when stored and when looked up.
  Stmt& blob(int i, const std::string& v) {
    if (usable()) check(sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    if (usable()) check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& null(int i) {
    if (usable()) check(sqlite3_bind_null(st_, i));
    return *this;
  }

  // The next row (true), the end of the rows (false), or the failure.
  Result<bool> next() {
    if (!usable()) return std::unexpected(error_);
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
    return std::unexpected(error_);
  }
  // Runs a statement that returns no rows.
  Status run() {
    auto r = next();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The length comes from SQLite and not from a terminator, so a hash with zero bytes in it
  // survives. NULL and an empty value both give an empty string; isNull tells them apart.
  std::string col(int i) const {
    auto p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }
  std::int64_t num(int i) const { return sqlite3_column_int64(st_, i); }
  bool isNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

 private:
  bool usable() const { return st_ && error_.empty(); }
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  void fail() {
    // sqlite3_errmsg describes the latest call on the connection, so the text is copied at once
    // and later failures do not replace it.
    if (error_.empty()) error_ = sqlite3_errmsg(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::string error_;
};

// The one row a lookup reads, or none.
template <class T, class Read>
Result<std::optional<T>> single(Stmt& q, Read read) {
  auto row = q.next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(q));
}

// Every row a listing reads.
template <class T, class Read>
Result<std::vector<T>> rows(Stmt& q, Read read) {
  // A failure midway discards the rows gathered so far, so a caller never takes part of a list for
  // the whole.
  std::vector<T> out;
  for (;;) {
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(read(q));
  }
}

// Runs on each open: IF NOT EXISTS leaves present tables as they are, so changing a column here
// does not alter an existing database. foreign_keys is a setting of the connection, not of the
// file, and has to be switched on each time. A UNIQUE column accepts many NULLs, so several
// organizations can be without an agent key. last_step starts at -1 so that even step 0 counts as
// newer.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS orgs(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  agent_key_hash BLOB UNIQUE);
CREATE TABLE IF NOT EXISTS technicians(
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES orgs(id),
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  totp_secret TEXT,
  can_skip_setup INTEGER NOT NULL DEFAULT 0,
  last_step INTEGER NOT NULL DEFAULT -1);
CREATE TABLE IF NOT EXISTS invites(
  code_hash BLOB PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES orgs(id),
  email TEXT,
  name TEXT NOT NULL DEFAULT '',
  can_skip_setup INTEGER NOT NULL DEFAULT 0,
  used_by INTEGER REFERENCES technicians(id));
CREATE TABLE IF NOT EXISTS tokens(
  hash BLOB PRIMARY KEY,
  technician_id INTEGER NOT NULL REFERENCES technicians(id) ON DELETE CASCADE,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS machines(
  id TEXT PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES orgs(id),
  name TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  installed INTEGER NOT NULL DEFAULT 0,
  last_access TEXT,
  last_by TEXT NOT NULL DEFAULT '',
  seed_online INTEGER NOT NULL DEFAULT 0,
  device_key_hash BLOB);
PRAGMA user_version = 1;
)sql";

// Must match the user_version that the schema writes. If only the schema's number were raised, a
// database would be refused the next time it is opened.
constexpr int kSchemaVersion = 1;

// readTechnician reads these columns by position, so the two change together. The text stops after
// the join, which lets technicianByToken add a join of its own before WHERE.
constexpr const char* kTechnicianColumns =
    "t.id, t.org_id, o.name, t.email, t.name, t.password_hash, t.totp_secret, t.can_skip_setup, t.last_step "
    "FROM technicians t JOIN orgs o ON o.id = t.org_id ";

Technician readTechnician(const Stmt& s) {
  Technician t;
  t.id = s.num(0);
  t.orgId = s.num(1);
  t.org = s.col(2);
  t.email = s.col(3);
  t.name = s.col(4);
  t.passwordHash = s.col(5);
  // Undoes the mapping used on writing, where an empty secret is stored as NULL.
  t.totpSecret = s.isNull(6) ? "" : s.col(6);
  t.canSkipSetup = s.num(7) != 0;
  t.lastStep = s.num(8);
  return t;
}

// The order is the one readMachine expects. The device key is selected only as present or not, so
// its hash does not leave the store in a Machine.
constexpr const char* kMachineColumns =
    "SELECT id, org_id, name, version, installed, last_access, last_by, seed_online, device_key_hash IS NOT NULL "
    "FROM machines ";

Machine readMachine(const Stmt& s) {
  Machine m;
  m.id = s.col(0);
  m.orgId = s.num(1);
  m.name = s.col(2);
  m.version = s.col(3);
  m.installed = s.num(4) != 0;
  m.lastAccess = s.isNull(5) ? "" : s.col(5);
  m.lastBy = s.col(6);
  m.seedOnline = s.num(7) != 0;
  m.hasDeviceKey = s.num(8) != 0;
  return m;
}

std::string sqlError(sqlite3* db) { return sqlite3_errmsg(db); }

}  // namespace

// An empty path opens a database in memory that vanishes with the Store. The returned Store owns
// the connection.
Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  if (!path.empty()) {
    // The file holds password hashes and authenticator secrets: create it readable by its owner only.
    // SQLite gives its journal files the same permissions.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only the empty file was wanted; SQLite opens it by name below and takes an empty file as a
    // new database.
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return std::unexpected(path + ": " + std::strerror(errno));
    }
  }
  const char* name = path.empty() ? ":memory:" : path.c_str();
  // FULLMUTEX puts SQLite's own lock around each call on the connection, beneath the wider lock
  // that the methods take.
  int rc = sqlite3_open_v2(name, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. It
    // is null only when memory ran out, and closing null does nothing.
    std::string why = db ? sqlite3_errmsg(db) : "sem memória";
    sqlite3_close(db);
    return std::unexpected(path + ": não foi possível abrir o banco de dados: " + why);
  }
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  // From here the Store closes the connection on each early return. The statement below sits in an
  // inner block so that it is finalized first; sqlite3_close refuses while one is open.
  std::unique_ptr<Store> store(new Store(db));
  {
    // SQLite does not read the file when opening it, so a file of another format is found out
    // here. The check comes before the schema runs, which would otherwise write to a newer
    // database.
    Stmt v(db, "PRAGMA user_version");
    auto row = v.next();
    if (!row || !*row)
      return std::unexpected(path + ": não é um banco de dados SQLite: " + (row ? "sem versão" : row.error()));
    // A new file reports 0 and passes, as does 1; a 2 is refused.
    if (v.num(0) > kSchemaVersion)
      return std::unexpected(path + ": banco de dados criado por uma versão mais nova do relay");
  }
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    return std::unexpected(path + ": não foi possível preparar o banco de dados: " + why);
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

namespace {

Org readOrg(const Stmt& s) { return Org{s.num(0), s.col(1)}; }

// Runs a statement that changes at most one row; whether it did.
Result<bool> changedOne(sqlite3* db, Stmt& st) {
  auto done = st.run();
  if (!done) return std::unexpected(done.error());
  return sqlite3_changes(db) == 1;
}

}  // namespace

// Creates the organization if its name is new and returns its id either way. A non-empty hash
// replaces the stored agent key; an empty one leaves it as it is.
Result<std::int64_t> Store::ensureOrg(const std::string& name, const std::string& agentKeyHash) {
  std::lock_guard lock(mu_);
  {
    Stmt ins(db_, "INSERT INTO orgs(name) VALUES(?1) ON CONFLICT(name) DO NOTHING");
    if (auto done = ins.text(1, name).run(); !done) return std::unexpected(done.error());
  }
  if (!agentKeyHash.empty()) {
    Stmt up(db_, "UPDATE orgs SET agent_key_hash = ?1 WHERE name = ?2");
    // A key held by another organization violates the UNIQUE constraint on agent_key_hash, and the
    // update fails.
    if (!up.blob(1, agentKeyHash).text(2, name).run())
      return std::unexpected("a chave de agentes já pertence a outra organização");
  }
  // The id is read back by name because the last inserted id would be wrong when the row already
  // existed.
  Stmt q(db_, "SELECT id FROM orgs WHERE name = ?1");
  auto row = q.text(1, name).next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("a organização " + name + " não foi gravada");
  return q.num(0);
}

Result<std::optional<Org>> Store::orgByName(const std::string& name) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, name FROM orgs WHERE name = ?1");
  return single<Org>(q.text(1, name), readOrg);
}

// An organization without an agent key has NULL here, and NULL equals nothing in SQL, so no hash
// can find it.
Result<std::optional<Org>> Store::orgByAgentKeyHash(const std::string& agentKeyHash) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, name FROM orgs WHERE agent_key_hash = ?1");
  return single<Org>(q.blob(1, agentKeyHash), readOrg);
}

Result<std::vector<Org>> Store::orgs() {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, name FROM orgs ORDER BY id");
  return rows<Org>(q, readOrg);
}

// The comparison is exact, letter case included, so the caller passes the address in the form in
// which it was stored.
Result<std::optional<Technician>> Store::technicianByEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string("SELECT ") + kTechnicianColumns + "WHERE t.email = ?1").c_str());
  return single<Technician>(q.text(1, email), readTechnician);
}

Result<std::optional<Technician>> Store::technicianById(std::int64_t id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string("SELECT ") + kTechnicianColumns + "WHERE t.id = ?1").c_str());
  return single<Technician>(q.integer(1, id), readTechnician);
}

// The id, the organization's name and lastStep in the argument are ignored: the database assigns
// the id, and last_step takes its default. An address already in use fails on the UNIQUE
// constraint.
Result<std::int64_t> Store::insertTechnician(const Technician& t) {
  std::lock_guard lock(mu_);
  Stmt ins(db_,
           "INSERT INTO technicians(org_id, email, name, password_hash, totp_secret, can_skip_setup) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  ins.integer(1, t.orgId).text(2, t.email).text(3, t.name).text(4, t.passwordHash);
  if (t.totpSecret.empty())
    ins.null(5);
  else
    ins.text(5, t.totpSecret);
  if (auto done = ins.integer(6, t.canSkipSetup ? 1 : 0).run(); !done) return std::unexpected(done.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// Finds the row by email and overwrites it in place, so its id and what refers to it stay valid.
// last_step returns to -1, which lets any step from 0 up be accepted again. An unknown address
// changes nothing and still counts as success.
Status Store::resetTechnician(const Technician& t) {
  std::lock_guard lock(mu_);
  Stmt up(db_,
          "UPDATE technicians SET org_id = ?1, name = ?2, password_hash = ?3, totp_secret = ?4, "
          "can_skip_setup = ?5, last_step = -1 WHERE email = ?6");
  up.integer(1, t.orgId).text(2, t.name).text(3, t.passwordHash);
  if (t.totpSecret.empty())
    up.null(4);
  else
    up.text(4, t.totpSecret);
  return up.integer(5, t.canSkipSetup ? 1 : 0).text(6, t.email).run();
}

// Stores the secret and the step that confirmed it in one statement, so neither is saved without
// the other. False means that the technician does not exist or that the step is not newer than the
// last one used.
Result<bool> Store::completeEnrolment(std::int64_t technicianId, const std::string& secret, std::int64_t step) {
  std::lock_guard lock(mu_);
  Stmt up(db_, "UPDATE technicians SET totp_secret = ?1, last_step = ?2 WHERE id = ?3 AND last_step < ?2");
  return changedOne(db_, up.text(1, secret).integer(2, step).integer(3, technicianId));
}

// Accepts a step once, with the test and the write in one UPDATE so that two requests cannot both
// pass. With last_step at 100, step 101 is stored and gives true; 101 again, or 100, matches no
// row and gives false.
Result<bool> Store::useStep(std::int64_t technicianId, std::int64_t step) {
  std::lock_guard lock(mu_);
  Stmt up(db_, "UPDATE technicians SET last_step = ?1 WHERE id = ?2 AND last_step < ?1");
  return changedOne(db_, up.integer(1, step).integer(2, technicianId));
}

Status Store::addToken(const std::string& tokenHash, std::int64_t technicianId, std::int64_t created,
                       std::int64_t expires) {
  std::lock_guard lock(mu_);
  {
    // Expired tokens are of no use to anyone; sweep them while we are here.
    Stmt sweep(db_, "DELETE FROM tokens WHERE expires <= ?1");
    // The new token's creation time serves as the current time for the sweep. If the sweep fails,
    // no token is added.
    if (auto done = sweep.integer(1, created).run(); !done) return done;
  }
  Stmt ins(db_, "INSERT INTO tokens(hash, technician_id, created, expires) VALUES(?1, ?2, ?3, ?4)");
  return ins.blob(1, tokenHash).integer(2, technicianId).integer(3, created).integer(4, expires).run();
}

// The expiry itself is already too late: a token with expires 500 works at 499 and not at 500,
// which agrees with the sweep in addToken. An unknown and an expired token both give an empty
// optional.
Result<std::optional<Technician>> Store::technicianByToken(const std::string& tokenHash, std::int64_t now) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string("SELECT ") + kTechnicianColumns +
               "JOIN tokens k ON k.technician_id = t.id WHERE k.hash = ?1 AND k.expires > ?2")
                  .c_str());
  return single<Technician>(q.blob(1, tokenHash).integer(2, now), readTechnician);
}

// False means that there was no such token, for instance because it was already revoked or swept.
Result<bool> Store::revokeToken(const std::string& tokenHash) {
  std::lock_guard lock(mu_);
  Stmt del(db_, "DELETE FROM tokens WHERE hash = ?1");
  return changedOne(db_, del.blob(1, tokenHash));
}

// An invite with the same code hash stays untouched, used_by included, so seeding again does not
// make a used invite valid once more. True only if the row was added.
Result<bool> Store::addInviteIfMissing(const std::string& codeHash, std::int64_t orgId, const SeedInvite& invite) {
  std::lock_guard lock(mu_);
  Stmt ins(db_,
           "INSERT INTO invites(code_hash, org_id, email, name, can_skip_setup) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(code_hash) DO NOTHING");
  ins.blob(1, codeHash).integer(2, orgId).optText(3, invite.email).text(4, invite.name);
  return changedOne(db_, ins.integer(5, invite.canSkipSetup ? 1 : 0));
}

Result<std::optional<Invite>> Store::invite(const std::string& codeHash) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT org_id, email, name, can_skip_setup, used_by IS NOT NULL FROM invites WHERE code_hash = ?1");
  return single<Invite>(q.blob(1, codeHash), [](const Stmt& s) {
    Invite inv;
    inv.orgId = s.num(0);
    // An invite not tied to an address keeps an unset email, distinct from an empty one.
    if (!s.isNull(1)) inv.email = s.col(1);
    inv.name = s.col(2);
    inv.canSkipSetup = s.num(3) != 0;
    inv.used = s.num(4) != 0;
    return inv;
  });
}

// Creates the technician and marks the invite as used in one transaction, so neither happens
// alone. The organization and the skip rule are stored as given in t and not read from the invite,
// so the caller fills them in beforehand.
Result<Redeemed> Store::redeemInvite(const std::string& codeHash, const Technician& t) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at the start, so not even another process can change the data
  // between the email check and the inserts.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(sqlError(db_));
  // The result is built before ROLLBACK runs, so an error text taken from the connection is not
  // overwritten by it.
  auto rollback = [&](Result<Redeemed> r) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  };
  {
    // Looked up first so that a taken address gets its own answer and not a constraint error from
    // the insert.
    Stmt q(db_, "SELECT 1 FROM technicians WHERE email = ?1");
    auto taken = q.text(1, t.email).next();
    if (!taken) return rollback(std::unexpected(taken.error()));
    if (*taken) return rollback(Redeemed{Redeem::emailTaken, 0});
  }
  std::int64_t id = 0;
  {
    // The secret starts as NULL; completeEnrolment fills it in later.
    Stmt ins(db_,
             "INSERT INTO technicians(org_id, email, name, password_hash, totp_secret, can_skip_setup) "
             "VALUES(?1, ?2, ?3, ?4, NULL, ?5)");
    ins.integer(1, t.orgId).text(2, t.email).text(3, t.name).text(4, t.passwordHash);
    if (auto done = ins.integer(5, t.canSkipSetup ? 1 : 0).run(); !done) return rollback(std::unexpected(done.error()));
    id = sqlite3_last_insert_rowid(db_);
  }
  {
    // Comes after the insert because used_by refers to the new technician's id. The IS NULL
    // condition lets a code be used once: a second person with the same code changes no row here,
    // gets inviteGone, and the technician just inserted is rolled back.
    Stmt use(db_, "UPDATE invites SET used_by = ?1 WHERE code_hash = ?2 AND used_by IS NULL");
    auto used = changedOne(db_, use.integer(1, id).blob(2, codeHash));
    if (!used) return rollback(std::unexpected(used.error()));
    if (!*used) return rollback(Redeemed{Redeem::inviteGone, 0});
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback(std::unexpected(sqlError(db_)));
  return Redeemed{Redeem::created, id};
}

Result<std::vector<Machine>> Store::machinesOf(std::int64_t orgId) {
  std::lock_guard lock(mu_);
  // The id breaks ties between equal names, so the order is the same on each call.
  Stmt q(db_, (std::string(kMachineColumns) + "WHERE org_id = ?1 ORDER BY name, id").c_str());
  return rows<Machine>(q.integer(1, orgId), readMachine);
}

Result<std::optional<Machine>> Store::machine(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string(kMachineColumns) + "WHERE id = ?1").c_str());
  return single<Machine>(q.text(1, id), readMachine);
}

// An existing machine is moved to orgId without any check, so a caller that must not take over
// another organization's machine looks first, as applySeed does. The device key is not touched.
Status Store::upsertMachine(std::int64_t orgId, const MachinePatch& p) {
  std::lock_guard lock(mu_);
  // COALESCE keeps the stored value wherever the patch leaves a member out (bound as NULL). lastAccess
  // needs its own flag, because "never accessed" is itself stored as NULL.
  Stmt up(db_,
          "INSERT INTO machines(id, org_id, name, version, installed, last_access, last_by, seed_online) "
          "VALUES(?1, ?2, COALESCE(?3, ''), COALESCE(?4, ''), COALESCE(?5, 0), NULLIF(?6, ''), "
          "COALESCE(?7, ''), COALESCE(?8, 0)) "
          "ON CONFLICT(id) DO UPDATE SET org_id = excluded.org_id, "
          "name = COALESCE(?3, name), version = COALESCE(?4, version), installed = COALESCE(?5, installed), "
          "last_access = CASE WHEN ?9 THEN NULLIF(?6, '') ELSE last_access END, "
          "last_by = COALESCE(?7, last_by), seed_online = COALESCE(?8, seed_online)");
  // A member left out is bound as NULL. The update clause tests these raw parameters and not
  // excluded.*, where the insert's defaults have already replaced the NULLs.
  up.text(1, p.id).integer(2, orgId).optText(3, p.name).optText(4, p.version);
  if (p.installed)
    up.integer(5, *p.installed ? 1 : 0);
  else
    up.null(5);
  // Together with flag 9 this gives three cases. Left out, the flag is 0 and the stored time
  // stays; an empty string sets the flag to 1 and stores NULL; any other text is stored as it is.
  up.text(6, p.lastAccess.value_or("")).optText(7, p.lastBy);
  if (p.online)
    up.integer(8, *p.online ? 1 : 0);
  else
    up.null(8);
  return up.integer(9, p.lastAccess ? 1 : 0).run();
}

Result<bool> Store::deleteMachine(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt del(db_, "DELETE FROM machines WHERE id = ?1");
  return changedOne(db_, del.text(1, id));
}

// Only updates: an id that is not in the table changes nothing and is still reported as success.
Status Store::recordAccess(const std::string& id, const std::string& when, const std::string& by) {
  std::lock_guard lock(mu_);
  Stmt up(db_, "UPDATE machines SET last_access = ?1, last_by = ?2 WHERE id = ?3");
  return up.text(1, when).text(2, by).text(3, id).run();
}

// Registers an agent's machine or refreshes a known one. An unknown id is inserted under orgId
// with the given key; a known one must belong to orgId and, once it has a device key, present the
// same one. A machine without a key takes the key offered now. The mutex covers check and write,
// so two claims for one new id cannot both find it free.
Result<Claim> Store::claimMachine(const std::string& id, std::int64_t orgId, const std::string& name,
                                  const std::string& version, bool installed, const std::string& deviceKeyHash) {
  std::lock_guard lock(mu_);
  {
    Stmt q(db_, "SELECT org_id, device_key_hash FROM machines WHERE id = ?1");
    auto row = q.text(1, id).next();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      if (q.num(0) != orgId) return Claim::otherOrg;
      // Both are SHA-256 values of secrets, so a plain comparison reveals nothing useful.
      if (!q.isNull(1) && q.col(1) != deviceKeyHash) return Claim::wrongDeviceKey;
    }
  }
  // The update leaves org_id out, since the check above has shown it to be equal.
  Stmt up(db_,
          "INSERT INTO machines(id, org_id, name, version, installed, device_key_hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, version = excluded.version, "
          "installed = excluded.installed, device_key_hash = excluded.device_key_hash");
  up.text(1, id).integer(2, orgId).text(3, name).text(4, version).integer(5, installed ? 1 : 0).blob(6, deviceKeyHash);
  if (auto done = up.run(); !done) return std::unexpected(done.error());
  return Claim::ok;
}

// After this, claimMachine accepts and stores whatever key the next claim from the same
// organization brings.
Status Store::forgetDeviceKey(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt up(db_, "UPDATE machines SET device_key_hash = NULL WHERE id = ?1");
  return up.text(1, id).run();
}

}  // namespace relay
