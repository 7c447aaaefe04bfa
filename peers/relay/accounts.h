#pragma once
// Sign-in: password, authenticator enrolment and codes, invites, bearer tokens.
//
// A sign-in is two steps. The password step (login or invite) answers a ticket; the code step (verify)
// trades the ticket and a current authenticator code for a bearer token. Tickets live in memory only:
// they are random, expire after five minutes, allow five wrong codes and are gone once used; an account
// holds at most three at a time (a fourth replaces its oldest). Tokens are random 32 bytes handed out once
// and stored only as their SHA-256.
//
// Guessing is slowed per account (per e-mail address, known to the relay or not, so that the answers never
// tell which addresses have accounts): wrong passwords and wrong codes count together, and from the fifth
// in a row the account is locked for 30 s, twice as long after every further failure (up to 15 minutes).
// While it is locked both steps answer 429 at once, without looking at the password or the code; a
// complete sign-in clears the count, and a day without failures forgets it. Without that, the five codes
// per ticket would mean nothing: a new ticket costs only the password.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "relay/reply.h"
#include "relay/store.h"

namespace relay {

namespace texts {
inline constexpr const char* kWrongPassword = "E-mail ou senha incorretos.";
inline constexpr const char* kTicketExpired = "Sua tentativa de entrada expirou. Entre novamente.";
inline constexpr const char* kWrongCode = "Código incorreto. Confira o autenticador e tente de novo.";
inline constexpr const char* kReusedCode = "Este código já foi usado. Aguarde o próximo código do autenticador.";
inline constexpr const char* kTooManyCodes = "Muitas tentativas com código incorreto. Entre novamente.";
inline constexpr const char* kSkipRefused = "Esta conta precisa configurar o autenticador para entrar.";
inline constexpr const char* kBadInvite = "Código de convite inválido ou já utilizado.";
inline constexpr const char* kInviteOtherEmail = "Este convite é destinado a outro e-mail.";
inline constexpr const char* kShortPassword = "A nova senha precisa ter ao menos 10 caracteres.";
inline constexpr const char* kEmailTaken = "Este e-mail já tem uma conta. Entre com sua senha.";
inline constexpr const char* kBadEmail = "Informe um e-mail válido.";
inline constexpr const char* kSessionExpired = "Sua sessão expirou. Entre novamente.";
// Followed by the wait ("30 segundos", "2 minutos") and kLockedEnd.
inline constexpr const char* kLocked = "Muitas tentativas sem sucesso. Aguarde ";
inline constexpr const char* kLockedEnd = " e tente de novo.";
}  // namespace texts

// The clock of sign-ins (tickets, authenticator codes, tokens, lock-outs), in Unix seconds: the system's,
// which the development API may move forward (POST /remote/dev/clock), so that a test can have the next
// authenticator code at once instead of waiting for the next 30-second step, and may stop, so that a test
// sees exactly how long a lock lasts however slowly it runs.
class RelayClock {
 public:
  std::int64_t now() const;
  // Moves the clock `seconds` forward; the new time.
  std::int64_t advance(std::int64_t seconds);
  // Stops the clock where it is (it then moves only by advance), or lets it run on from there.
  void freeze(bool frozen);

 private:
  mutable std::mutex mu_;
  std::int64_t offset_ = 0;
  std::optional<std::int64_t> frozenAt_;
};

class Accounts {
 public:
  struct Limits {
    std::chrono::seconds ticketLife{300};
    int codeAttempts = 5;
    int ticketsPerAccount = 3;
    std::chrono::seconds tokenLife{30 * 24 * 3600};
    int failuresBeforeLock = 5;
    std::chrono::seconds firstLock{30};
    std::chrono::seconds longestLock{15 * 60};
    std::chrono::seconds forgetFailures{24 * 3600};
    std::size_t trackedAddresses = 100000;  // failure counts kept at most (each ~100 bytes)
  };
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  explicit Accounts(Store& store);
  Accounts(Store& store, Limits limits, Clock clock);

  // Request bodies as parsed JSON objects; the replies are the REST answers.
  Reply login(const nlohmann::json& body);
  Reply invite(const nlohmann::json& body);
  Reply verify(const nlohmann::json& body);
  Reply logout(const std::string& bearer);
  Reply me(const std::string& bearer);

  // The technician that a bearer token belongs to, while it is valid; none for an unknown or expired one.
  Result<std::optional<Technician>> technicianForToken(const std::string& bearer);

 private:
  struct Ticket {
    std::int64_t technicianId = 0;
    std::string address;        // the account's key in `failures_`
    std::string pendingSecret;  // the secret offered for enrolment; empty when the account is enrolled
    std::int64_t expires = 0;
    std::uint64_t serial = 0;   // order of issue, to find an account's oldest ticket
    int attemptsLeft = 0;
  };
  // Consecutive failures of one address and the lock they earned.
  struct Failures {
    int count = 0;
    std::int64_t lockedUntil = 0;
    std::int64_t last = 0;
  };
  // One attempt counted as a failure before its outcome is known, so that attempts made at the same time
  // cannot slip past the lock together; a success takes it back.
  struct Attempt {
    std::string address;
    std::int64_t lockBefore = 0;
  };
  Reply stepReply(const Technician& t);
  Reply issueToken(const Technician& t);
  // A complete sign-in: the token, and the address's failures forgotten.
  Reply signedIn(const Technician& t, const std::string& address);
  // Counts an attempt for `address`, or the 429 to answer while it is locked. Both under mu_.
  std::expected<Attempt, Reply> beginAttempt(const std::string& address);
  // The password was right: the attempt was no failure. Under mu_.
  void takeBack(const Attempt& attempt);
  void pruneFailures(std::int64_t now);

  Store& store_;
  Limits limits_;
  Clock clock_;
  std::string dummyHash_;  // checked when the e-mail is unknown, so that both cases take the same time
  std::mutex mu_;
  std::map<std::string, Ticket> tickets_;  // by SHA-256 of the ticket
  std::uint64_t ticketSerial_ = 0;
  std::map<std::string, Failures> failures_;  // by SHA-256 of the e-mail address as typed, normalised
};

// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string bearerToken(const std::string& authorization);

}  // namespace relay
