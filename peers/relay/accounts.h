#pragma once
// Sign-in: password, authenticator enrolment and codes, invites, bearer tokens.
//
// A sign-in is two steps. The password step (login or invite) answers a ticket; the code step (verify)
// trades the ticket and a current authenticator code for a bearer token. Tickets live in memory only:
// they are random, expire after five minutes, allow five wrong codes and are gone once used. Tokens are
// random 32 bytes handed out once and stored only as their SHA-256.
#include <atomic>
#include <chrono>
#include <cstdint>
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
}  // namespace texts

// The clock of sign-ins (tickets, authenticator codes, tokens), in Unix seconds: the system's, which the
// development API may move forward (POST /remote/dev/clock), so that a test can have the next
// authenticator code at once instead of waiting for the next 30-second step.
class RelayClock {
 public:
  std::int64_t now() const;
  // Moves the clock `seconds` forward; the new time.
  std::int64_t advance(std::int64_t seconds);

 private:
  std::atomic<std::int64_t> offset_{0};
};

class Accounts {
 public:
  struct Limits {
    std::chrono::seconds ticketLife{300};
    int codeAttempts = 5;
    std::chrono::seconds tokenLife{30 * 24 * 3600};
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
    std::string pendingSecret;  // the secret offered for enrolment; empty when the account is enrolled
    std::int64_t expires = 0;
    int attemptsLeft = 0;
  };
  Reply stepReply(const Technician& t);
  Reply issueToken(const Technician& t);

  Store& store_;
  Limits limits_;
  Clock clock_;
  std::string dummyHash_;  // checked when the e-mail is unknown, so that both cases take the same time
  std::mutex mu_;
  std::map<std::string, Ticket> tickets_;  // by SHA-256 of the ticket
};

// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string bearerToken(const std::string& authorization);

}  // namespace relay
