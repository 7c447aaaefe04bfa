/*
 * Turns a password or an invite, followed by an authenticator code, into a bearer token, and later
 * resolves or revokes that token. login and invite end in stepReply, which files a ticket in
 * memory; verify looks that ticket up, checks the code and ends in signedIn, which issues the
 * token through the store. Both login and verify book each guess as a failure with beginAttempt
 * before judging it, and undo that with takeBack when the guess was not wrong. mu_ guards tickets_
 * and failures_; it is released around store calls and password checks, so state read before such
 * a call must be looked up again afterwards.
 */
#include "relay/accounts.h"

#include <nlohmann/json.hpp>

#include "relay/body.h"
#include "relay/secrets.h"
#include "relay/totp.h"

namespace relay {

using nlohmann::json;

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Characters, not bytes: "ção" is three.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "ção" is five bytes, two of
  // them continuations, so the result is 3.
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string withoutSpaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// "30 segundos", "1 minuto", "15 minutos": the wait, rounded up to whole minutes from one minute on.
std::string waitText(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + (seconds == 1 ? " segundo" : " segundos");
  // Adding 59 before dividing rounds up: 60 gives 1, 61 gives 2, so the text never promises a
  // shorter wait than the real one.
  std::int64_t minutes = (seconds + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minutos");
}

// The text carries the rounded wait for people, while Retry-After carries the exact seconds for
// clients.
Reply lockedReply(std::int64_t seconds) {
  Reply r = errorReply(429, std::string(texts::kLocked) + waitText(seconds) + texts::kLockedEnd);
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}

std::string addressKey(const std::string& email) { return sha256(lowerAscii(trim(email))); }

}  // namespace

std::string bearerToken(const std::string& authorization) {
  constexpr std::string_view scheme = "bearer ";
  // A header with the scheme and nothing after it is also no token; past this check the substr
  // calls stay in range.
  if (authorization.size() <= scheme.size()) return {};
  if (lowerAscii(authorization.substr(0, scheme.size())) != scheme) return {};
  return trim(authorization.substr(scheme.size()));
}

std::int64_t RelayClock::now() const {
  std::lock_guard lock(mu_);
  return frozenAt_ ? *frozenAt_ : unixNow() + offset_;
}

std::int64_t RelayClock::advance(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  // While frozen only the stopped time moves; offset_ is stale until freeze(false) computes it
  // anew.
  if (frozenAt_) return *frozenAt_ += seconds;
  offset_ += seconds;
  return unixNow() + offset_;
}

void RelayClock::freeze(bool frozen) {
  std::lock_guard lock(mu_);
  if (frozen && !frozenAt_) frozenAt_ = unixNow() + offset_;
  if (!frozen && frozenAt_) {
    // Chooses the offset that makes the running clock continue from the stopped time: stopped at
    // 1000 with the system now at 1040, offset_ becomes -40 and now() still answers 1000.
    offset_ = *frozenAt_ - unixNow();
    frozenAt_.reset();
  }
}

Accounts::Accounts(Store& store) : Accounts(store, Limits{}, unixNow) {}

Accounts::Accounts(Store& store, Limits limits, Clock clock)
    : store_(store), limits_(limits), clock_(std::move(clock)), dummyHash_(relay::hashPassword(randomHex(16)).value_or("")) {}

// Books a failure in advance and returns what takeBack needs to undo it. A locked address is
// refused before anything is counted, so retrying during a lock does not lengthen it.
std::expected<Accounts::Attempt, Reply> Accounts::beginAttempt(const std::string& address) {
  std::int64_t now = clock_();
  // Pruning scans the whole map, so it runs only when a new address would be added to a full one.
  if (failures_.size() >= limits_.trackedAddresses && !failures_.contains(address)) pruneFailures(now);
  Failures& f = failures_[address];
  if (f.lockedUntil > now) return std::unexpected(lockedReply(f.lockedUntil - now));
  // The count survives the end of a lock, so the next failure earns a longer one; only a quiet
  // period of forgetFailures resets it here.
  if (f.count > 0 && now - f.last >= limits_.forgetFailures.count()) f.count = 0;
  Attempt attempt{address, f.lockedUntil};
  f.count += 1;
  f.last = now;
  if (f.count >= limits_.failuresBeforeLock) {
    // 30 s, 60 s, 120 s, ... for the 5th, 6th, 7th failure in a row, up to the longest lock.
    int doublings = std::min(f.count - limits_.failuresBeforeLock, 20);
    std::int64_t lock = std::min<std::int64_t>(limits_.firstLock.count() << doublings, limits_.longestLock.count());
    f.lockedUntil = now + lock;
  }
  return attempt;
}

void Accounts::takeBack(const Attempt& attempt) {
  auto it = failures_.find(attempt.address);
  if (it == failures_.end()) return;
  // An address with no other failures needs no entry, so successful sign-ins do not fill the map.
  if (--it->second.count <= 0) {
    failures_.erase(it);
    return;
  }
  it->second.lockedUntil = attempt.lockBefore;
}

void Accounts::pruneFailures(std::int64_t now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    bool forgotten = it->second.lockedUntil <= now && now - it->second.last >= limits_.forgetFailures.count();
    it = forgotten ? failures_.erase(it) : std::next(it);
  }
  // Still full (someone is trying address after address): the counts that are oldest and not locking go
  // first, so that a lock in force is never lifted to make room.
  while (failures_.size() >= limits_.trackedAddresses) {
    auto oldest = failures_.end();
    for (auto it = failures_.begin(); it != failures_.end(); ++it)
      if (it->second.lockedUntil <= now && (oldest == failures_.end() || it->second.last < oldest->second.last)) oldest = it;
    // Only entries with a lock in force are left, so there is nothing to evict; without this exit
    // the loop would erase end().
    if (oldest == failures_.end()) break;
    failures_.erase(oldest);
  }
}

// Issues the ticket that verify expects, with enrolment data if the account has no authenticator
// secret yet. It takes mu_ itself, and the mutex is not recursive, so callers must have released
// it.
Reply Accounts::stepReply(const Technician& t) {
  std::string ticket = randomHex(32);
  Ticket entry;
  entry.technicianId = t.id;
  entry.expires = clock_() + limits_.ticketLife.count();
  entry.attemptsLeft = limits_.codeAttempts;
  json body{{"ticket", ticket}};
  if (t.totpSecret.empty()) {
    // A fresh secret for every step until one is confirmed: a secret shown on a screen that was then
    // abandoned never becomes the account's.
    entry.pendingSecret = totp::newSecret();
    body["setup"] = true;
    body["uri"] = totp::enrolmentUri("Tessary", t.email, entry.pendingSecret);
    body["secret"] = entry.pendingSecret;
    body["canSkipSetup"] = t.canSkipSetup;
  }
  entry.address = addressKey(t.email);
  std::lock_guard lock(mu_);
  std::int64_t now = clock_();
  // Expired tickets of every account are dropped here, which also clears those that nobody came
  // back to use.
  for (auto it = tickets_.begin(); it != tickets_.end();) it = it->second.expires <= now ? tickets_.erase(it) : ++it;
  // A bounded number per account: the oldest one goes (an abandoned attempt, most likely).
  for (;;) {
    int held = 0;
    auto oldest = tickets_.end();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
      if (it->second.technicianId != t.id) continue;
      ++held;
      if (oldest == tickets_.end() || it->second.serial < oldest->second.serial) oldest = it;
    }
    // Strictly below the limit, to leave room for the new ticket: with three held and a limit of
    // three, the oldest goes and the new one makes three again.
    if (held < limits_.ticketsPerAccount) break;
    tickets_.erase(oldest);
  }
  // Tickets issued within the same second have equal expiry times; the serial still orders them.
  entry.serial = ++ticketSerial_;
  // Only the hash is kept as the key, so verify has to hash the ticket it receives to find the
  // entry.
  tickets_[sha256(ticket)] = std::move(entry);
  return okReply(std::move(body));
}

Reply Accounts::login(const json& body) {
  BodyReader in(body);
  auto email = in.text("email");
  auto password = in.text("password");
  if (in.failed()) return in.failure();
  Attempt attempt;
  {
    // The lock covers only the booking, so a slow password check does not hold up other requests.
    std::lock_guard lock(mu_);
    auto begun = beginAttempt(addressKey(*email));
    if (!begun) return begun.error();
    attempt = std::move(*begun);
  }
  auto found = store_.technicianByEmail(lowerAscii(trim(*email)));
  if (!found) {
    std::lock_guard lock(mu_);
    takeBack(attempt);
    return internalError(found.error());
  }
  const auto& t = *found;
  // The hash check runs either way, so that an unknown e-mail cannot be told apart by the time it takes.
  bool good = checkPassword(*password, t ? t->passwordHash : dummyHash_);
  // Returns without takeBack, which is what makes the booked attempt a real failure.
  if (!t || !good) return errorReply(401, texts::kWrongPassword);
  {
    std::lock_guard lock(mu_);
    // Only this attempt is undone; earlier failures stay until signedIn. With four on record, a
    // right password lifts the count to 5 and sets a lock, then brings back 4 and the previous
    // lock.
    takeBack(attempt);
  }
  return stepReply(*t);
}

Reply Accounts::invite(const json& body) {
  BodyReader in(body);
  auto emailIn = in.text("email");
  auto password = in.text("password");
  auto code = in.text("code");
  if (in.failed()) return in.failure();
  std::string email = lowerAscii(trim(*emailIn));
  std::string codeHash = sha256(trim(*code));
  auto found = store_.invite(codeHash);
  if (!found) return internalError(found.error());
  const auto& inv = *found;
  // The code is checked before the e-mail, so the answer that an address already has an account
  // goes only to someone holding an unused invite.
  if (!inv || inv->used) return errorReply(403, texts::kBadInvite);
  if (!isEmail(email)) return errorReply(400, texts::kBadEmail);
  if (inv->email && *inv->email != email) return errorReply(403, texts::kInviteOtherEmail);
  if (codePoints(*password) < 10) return errorReply(400, texts::kShortPassword);
  auto existing = store_.technicianByEmail(email);
  if (!existing) return internalError(existing.error());
  if (*existing) return errorReply(409, texts::kEmailTaken);

  Technician t;
  t.orgId = inv->orgId;
  t.email = email;
  t.name = inv->name.empty() ? email.substr(0, email.find('@')) : inv->name;
  auto hash = relay::hashPassword(*password);
  if (!hash) return internalError(hash.error());
  t.passwordHash = std::move(*hash);
  t.canSkipSetup = inv->canSkipSetup;
  // Another request may have used the invite or taken the e-mail since the checks above, so the
  // outcome reported by the store is the one that decides.
  auto redeemed = store_.redeemInvite(codeHash, t);
  if (!redeemed) return internalError(redeemed.error());
  switch (redeemed->outcome) {
    case Redeem::created: break;
    case Redeem::inviteGone: return errorReply(403, texts::kBadInvite);
    case Redeem::emailTaken: return errorReply(409, texts::kEmailTaken);
  }
  // The local t never received an id, and stepReply needs one to tie the ticket to the account, so
  // the stored record is read back.
  auto created = store_.technicianById(redeemed->technicianId);
  if (!created) return internalError(created.error());
  if (!*created) return internalError("a conta criada pelo convite não foi encontrada");
  return stepReply(**created);
}

Reply Accounts::verify(const json& body) {
  BodyReader in(body);
  auto ticketIn = in.text("ticket");
  auto code = in.text("code", false);
  bool skip = in.flag("skipSetup").value_or(false);
  if (in.failed()) return in.failure();
  std::string key = sha256(*ticketIn);

  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(key);
    if (it == tickets_.end() || it->second.expires <= clock_()) {
      if (it != tickets_.end()) tickets_.erase(it);
      return errorReply(401, texts::kTicketExpired);
    }
    // A copy, because the entry may be erased by another request once the lock is released.
    ticket = it->second;
  }
  // True for just one caller per ticket, since erase reports 1 only to the request that removed
  // it. Every path to a token goes through it, so two simultaneous requests cannot both sign in
  // with one ticket.
  auto consume = [&] {
    std::lock_guard lock(mu_);
    return tickets_.erase(key) == 1;
  };
  auto found = store_.technicianById(ticket.technicianId);
  if (!found) return internalError(found.error());
  const auto& t = *found;
  if (!t) {
    consume();
    return errorReply(401, texts::kTicketExpired);
  }
  // Enrolled meanwhile through another ticket: the account's own secret counts from now on.
  bool enrolling = t->totpSecret.empty();

  // For an account that is already enrolled the skip request is ignored and the code is checked as
  // usual.
  if (skip && enrolling) {
    if (!t->canSkipSetup) return errorReply(403, texts::kSkipRefused);
    if (!consume()) return errorReply(401, texts::kTicketExpired);
    return signedIn(*t, ticket.address);
  }

  const std::string& secret = enrolling ? ticket.pendingSecret : t->totpSecret;
  auto key32 = totp::base32Decode(secret);
  if (!key32) return errorReply(500, texts::kInternal);
  Attempt attempt;
  {
    std::lock_guard lock(mu_);
    auto begun = beginAttempt(ticket.address);
    if (!begun) return begun.error();
    attempt = std::move(*begun);
  }
  // Answers that say nothing about the code: the attempt is taken back.
  auto notAGuess = [&](Reply r) {
    std::lock_guard lock(mu_);
    takeBack(attempt);
    return r;
  };
  auto result = totp::check(*key32, withoutSpaces(trim(code.value_or(""))), clock_(), t->lastStep);
  if (result.verdict == totp::Verdict::accepted) {
    // The step is recorded before the ticket is consumed, so a store failure leaves the ticket
    // usable for another try.
    auto stored = enrolling ? store_.completeEnrolment(t->id, secret, result.step) : store_.useStep(t->id, result.step);
    if (!stored) return notAGuess(internalError(stored.error()));
    // Lost a race with another request carrying the same code.
    if (!*stored) return notAGuess(errorReply(401, texts::kReusedCode));
    if (!consume()) return notAGuess(errorReply(401, texts::kTicketExpired));
    return signedIn(*t, ticket.address);
  }
  // A reused code costs neither a failure on the address nor one of the ticket's attempts.
  if (result.verdict == totp::Verdict::reused) return notAGuess(errorReply(401, texts::kReusedCode));

  std::lock_guard lock(mu_);
  // Looked up again because the ticket may have gone during the check; the decrement must reach
  // the stored entry, not the copy. Starting from five attempts, the fifth wrong code brings it to
  // 0 and removes the ticket.
  auto it = tickets_.find(key);
  if (it == tickets_.end()) return errorReply(401, texts::kTicketExpired);
  if (--it->second.attemptsLeft <= 0) {
    tickets_.erase(it);
    return errorReply(401, texts::kTooManyCodes);
  }
  return errorReply(401, texts::kWrongCode);
}

Reply Accounts::signedIn(const Technician& t, const std::string& address) {
  Reply r = issueToken(t);
  if (r.status == 200) {
    std::lock_guard lock(mu_);
    // Drops the whole record, including the attempt verify has just booked, which is why the
    // success path there calls no takeBack.
    failures_.erase(address);
  }
  return r;
}

Reply Accounts::issueToken(const Technician& t) {
  std::string token = randomHex(32);
  std::int64_t now = clock_();
  // The store gets only the hash, so the reply below is the one place where the token itself
  // appears.
  auto added = store_.addToken(sha256(token), t.id, now, now + limits_.tokenLife.count());
  if (!added) return internalError(added.error());
  return okReply(json{{"token", token}, {"email", t.email}, {"org", t.org}});
}

// Keeps a store failure (an error) apart from an unknown token (an empty optional), so that me can
// answer an internal error for the first and 401 for the second.
Result<std::optional<Technician>> Accounts::technicianForToken(const std::string& bearer) {
  if (bearer.empty()) return std::optional<Technician>();
  return store_.technicianByToken(sha256(bearer), clock_());
}

Reply Accounts::logout(const std::string& bearer) {
  if (bearer.empty()) return errorReply(401, texts::kSessionExpired);
  auto revoked = store_.revokeToken(sha256(bearer));
  if (!revoked) return internalError(revoked.error());
  // A token the store did not revoke gets the same answer as a missing one.
  if (!*revoked) return errorReply(401, texts::kSessionExpired);
  return okReply(json::object());
}

Reply Accounts::me(const std::string& bearer) {
  auto t = technicianForToken(bearer);
  if (!t) return internalError(t.error());
  if (!*t) return errorReply(401, texts::kSessionExpired);
  return okReply(json{{"email", (*t)->email}, {"org", (*t)->org}, {"name", (*t)->name}});
}

}  // namespace relay
