// Sign-in against the real relay: password step, authenticator enrolment and codes, invites, tokens.
#include "relay_fixture.h"

namespace {

using namespace relaytest;

class RelayAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay::initCrypto());
    enrolledSecret = relay::totp::newSecret();
    password = "pw-" + relay::randomHex(8);
    invite = "INV-" + relay::randomHex(6);
    boundInvite = "INV-" + relay::randomHex(6);
    json seed{{"orgs",
               {{{"name", "Empresa X"},
                 {"technicians",
                  {{{"email", "ana@x.test"}, {"password", password}, {"name", "Ana Souza"}, {"totpSecret", enrolledSecret}},
                   {{"email", "bia@x.test"}, {"password", password}, {"name", "Bia"}, {"canSkipSetup", true}},
                   {{"email", "caio@x.test"}, {"password", password}, {"name", "Caio"}}}},
                 {"invites", {{{"code", invite}}, {{"code", boundInvite}, {"email", "dora@x.test"}}}},
                 {"machines", {{{"id", "123456789012"}, {"name", "Recepção"}}}}}}}};
    relayProc = std::make_unique<Relay>(std::vector<std::string>{"--seed", writeSeed(dir, seed), "--dev-api"});
    port = relayProc->port();
  }

  Http login(const std::string& email, const std::string& pw) {
    return post(port, "/remote/api/auth/login", {{"email", email}, {"password", pw}});
  }
  Http verify(const std::string& ticket, const std::string& code, bool skip = false) {
    return post(port, "/remote/api/auth/verify", {{"ticket", ticket}, {"code", code}, {"skipSetup", skip}});
  }
  // Moves the relay's sign-in clock on; its new time.
  std::int64_t advance(int seconds) {
    auto r = call(port, "POST", "/remote/dev/clock", json{{"advance", seconds}}.dump(), {}, {relayProc->devHeader()});
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.body.value("now", std::int64_t{0});
  }

  testsupport::TempDir dir;
  std::string enrolledSecret, password, invite, boundInvite;
  std::unique_ptr<Relay> relayProc;
  int port = 0;
};

TEST_F(RelayAuth, EnrolledAccountGetsOnlyATicketThenATokenForItsCode) {
  auto step = login("ana@x.test", password);
  ASSERT_EQ(step.status, 200) << step.raw.body;
  ASSERT_TRUE(step.body["ticket"].is_string());
  EXPECT_FALSE(step.body["ticket"].get<std::string>().empty());
  EXPECT_EQ(step.body.size(), 1u) << "an enrolled account's step reply carries only the ticket: " << step.raw.body;

  auto done = verify(step.body["ticket"], codeFor(enrolledSecret));
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["email"], "ana@x.test");
  EXPECT_EQ(done.body["org"], "Empresa X");
  std::string token = done.body["token"];
  EXPECT_EQ(token.size(), 64u);

  auto me = call(port, "GET", "/remote/api/me", {}, token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["email"], "ana@x.test");
  EXPECT_EQ(me.body["org"], "Empresa X");
  EXPECT_EQ(me.raw.header("Content-Type").value_or(""), "application/json; charset=utf-8");
}

TEST_F(RelayAuth, EmailIsMatchedWithoutCaseAndSpaces) {
  auto step = login("  ANA@X.test ", password);
  EXPECT_EQ(step.status, 200) << step.raw.body;
}

TEST_F(RelayAuth, WrongPasswordAndUnknownEmailLookTheSame) {
  auto wrong = login("ana@x.test", password + "x");
  auto unknown = login("ninguem@x.test", password);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.raw.body, unknown.raw.body);
  EXPECT_EQ(wrong.error(), "E-mail ou senha incorretos.");
}

TEST_F(RelayAuth, EnrolmentOffersAFreshSecretUntilTheFirstGoodCode) {
  auto first = login("caio@x.test", password);
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.body["setup"], true);
  EXPECT_EQ(first.body["canSkipSetup"], false);
  std::string secret = first.body["secret"];
  EXPECT_EQ(relay::totp::base32Decode(secret).value_or("").size(), 20u);
  EXPECT_EQ(first.body["uri"], "otpauth://totp/Tessary:caio@x.test?secret=" + secret +
                                   "&issuer=Tessary&algorithm=SHA1&digits=6&period=30");

  auto second = login("caio@x.test", password);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["secret"], secret) << "each step offers its own secret";

  // The first step's secret is not the account's just because it was shown: only its own ticket takes it.
  auto crossed = verify(second.body["ticket"], codeFor(secret));
  EXPECT_EQ(crossed.status, 401);

  auto done = verify(first.body["ticket"], codeFor(secret));
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_FALSE(done.body["token"].get<std::string>().empty());

  // Enrolled now: the next login asks only for a code of that secret (the next step, the current one
  // being used).
  auto again = login("caio@x.test", password);
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(again.body.contains("setup"));
  auto later = verify(again.body["ticket"], codeFor(secret, 1));
  EXPECT_EQ(later.status, 200) << later.raw.body;
}

TEST_F(RelayAuth, WrongCodeKeepsTheTicketUntilTheAttemptsRunOut) {
  auto step = login("ana@x.test", password);
  std::string ticket = step.body["ticket"];
  auto wrong = verify(ticket, wrongCodeFor(enrolledSecret));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "Código incorreto. Confira o autenticador e tente de novo.");
  auto right = verify(ticket, codeFor(enrolledSecret));
  ASSERT_EQ(right.status, 200) << right.raw.body;

  // Used once: gone.
  auto replay = verify(ticket, codeFor(enrolledSecret, 1));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.error(), "Sua tentativa de entrada expirou. Entre novamente.");

  // Five wrong codes end a ticket, even for the right code after them.
  auto next = login("ana@x.test", password);
  std::string t2 = next.body["ticket"];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(t2, wrongCodeFor(enrolledSecret)).error(), wrong.error()) << i;
  EXPECT_EQ(verify(t2, wrongCodeFor(enrolledSecret)).error(), "Muitas tentativas com código incorreto. Entre novamente.");
  EXPECT_EQ(verify(t2, codeFor(enrolledSecret, 1)).error(), "Sua tentativa de entrada expirou. Entre novamente.");
}

TEST_F(RelayAuth, ACodeIsAcceptedOnceOnly) {
  std::string code = codeFor(enrolledSecret);
  auto first = login("ana@x.test", password);
  ASSERT_EQ(verify(first.body["ticket"], code).status, 200);
  auto second = login("ana@x.test", password);
  auto again = verify(second.body["ticket"], code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error(), "Este código já foi usado. Aguarde o próximo código do autenticador.");
  // A refused replay does not cost the ticket: the next step's code still works.
  EXPECT_EQ(verify(second.body["ticket"], codeFor(enrolledSecret, 1)).status, 200);
}

TEST_F(RelayAuth, SkippingEnrolmentOnlyWhereTheAccountAllowsIt) {
  auto bia = login("bia@x.test", password);
  EXPECT_EQ(bia.body["canSkipSetup"], true);
  auto skipped = verify(bia.body["ticket"], "", true);
  ASSERT_EQ(skipped.status, 200) << skipped.raw.body;
  EXPECT_EQ(skipped.body["email"], "bia@x.test");
  // Skipping leaves the account unenrolled.
  EXPECT_EQ(login("bia@x.test", password).body["setup"], true);

  auto caio = login("caio@x.test", password);
  auto refused = verify(caio.body["ticket"], "", true);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Esta conta precisa configurar o autenticador para entrar.");
  // The ticket is still good for enrolling.
  EXPECT_EQ(verify(caio.body["ticket"], codeFor(caio.body["secret"])).status, 200);

  // For an enrolled account, skipSetup does not stand in for the code.
  auto ana = login("ana@x.test", password);
  EXPECT_EQ(verify(ana.body["ticket"], "", true).status, 401);
}

TEST_F(RelayAuth, InviteCreatesAnAccountInTheInvitersOrganisation) {
  auto step = post(port, "/remote/api/auth/invite", {{"email", "Novo@X.test"}, {"password", "dez-caract"}, {"code", invite}});
  ASSERT_EQ(step.status, 200) << step.raw.body;
  EXPECT_EQ(step.body["setup"], true);
  auto done = verify(step.body["ticket"], codeFor(step.body["secret"]));
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["email"], "novo@x.test");
  EXPECT_EQ(done.body["org"], "Empresa X");
  // The new password signs in from now on.
  EXPECT_EQ(login("novo@x.test", "dez-caract").status, 200);
}

TEST_F(RelayAuth, InviteRefusals) {
  struct Case {
    json body;
    int status;
    const char* error;
  };
  std::vector<Case> cases = {
      {{{"email", "e@x.test"}, {"password", "senha-longa-1"}, {"code", "INV-unknown"}}, 403,
       "Código de convite inválido ou já utilizado."},
      {{{"email", "e@x.test"}, {"password", "curta-9ch"}, {"code", invite}}, 400,
       "A nova senha precisa ter ao menos 10 caracteres."},
      {{{"email", "ana@x.test"}, {"password", "senha-longa-1"}, {"code", invite}}, 409,
       "Este e-mail já tem uma conta. Entre com sua senha."},
      {{{"email", "sem-arroba"}, {"password", "senha-longa-1"}, {"code", invite}}, 400, "Informe um e-mail válido."},
      {{{"email", "outra@x.test"}, {"password", "senha-longa-1"}, {"code", boundInvite}}, 403,
       "Este convite é destinado a outro e-mail."},
  };
  for (auto& c : cases) {
    auto r = post(port, "/remote/api/auth/invite", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  // Ten characters, counted as characters: "ção" is three of them, not six bytes.
  auto accented = post(port, "/remote/api/auth/invite",
                       {{"email", "dora@x.test"}, {"password", "ççççççççç"}, {"code", boundInvite}});
  EXPECT_EQ(accented.status, 400);
  // None of the refusals used the invites up.
  EXPECT_EQ(post(port, "/remote/api/auth/invite", {{"email", "dora@x.test"}, {"password", "senha-longa-1"}, {"code", boundInvite}})
                .status,
            200);
  EXPECT_EQ(post(port, "/remote/api/auth/invite", {{"email", "e@x.test"}, {"password", "senha-longa-1"}, {"code", invite}})
                .status,
            200);
  // A used invite is refused like an unknown one.
  auto used = post(port, "/remote/api/auth/invite", {{"email", "f@x.test"}, {"password", "senha-longa-1"}, {"code", invite}});
  EXPECT_EQ(used.status, 403);
  EXPECT_EQ(used.error(), "Código de convite inválido ou já utilizado.");
}

// How long a locked answer says to wait, after checking that it says so consistently; 0 when the answer
// is not a lock.
int lockedFor(const Http& r) {
  if (r.status != 429) {
    ADD_FAILURE() << "expected a lock, got " << r.status << " " << r.raw.body;
    return 0;
  }
  int seconds = std::stoi(r.raw.header("Retry-After").value_or("0"));
  std::string wait = seconds < 60 ? std::to_string(seconds) + (seconds == 1 ? " segundo" : " segundos")
                                  : std::to_string((seconds + 59) / 60) + ((seconds + 59) / 60 == 1 ? " minuto" : " minutos");
  EXPECT_EQ(r.error(), "Muitas tentativas sem sucesso. Aguarde " + wait + " e tente de novo.");
  return seconds;
}

TEST_F(RelayAuth, RepeatedFailuresLockTheAddressForAGrowingTime) {
  // The relay's sign-in clock stands still, so that each wait is exact however slowly the test runs.
  auto frozen = call(port, "POST", "/remote/dev/clock", R"({"freeze":true})", {}, {relayProc->devHeader()});
  ASSERT_EQ(frozen.status, 200) << frozen.raw.body;
  std::int64_t now = frozen.body["now"];
  auto code = [&] { return relay::totp::codeAt(decodedKey(enrolledSecret), now); };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ana@x.test", "wrong-" + std::to_string(i)).status, 401) << i;
  // Locked: even the right password is not looked at, however the address is typed.
  EXPECT_EQ(lockedFor(login("ana@x.test", password)), 30);
  EXPECT_EQ(lockedFor(login(" ANA@x.test", password)), 30);

  now = advance(29);
  EXPECT_EQ(lockedFor(login("ana@x.test", password)), 1);
  now = advance(1);
  auto step = login("ana@x.test", password);
  ASSERT_EQ(step.status, 200) << "the lock has ended: " << step.raw.body;
  // The count goes on until a sign-in completes: one more failure, twice the wait, then four times.
  EXPECT_EQ(login("ana@x.test", "wrong-again").status, 401);
  EXPECT_EQ(lockedFor(login("ana@x.test", password)), 60);
  // Codes are locked out with the passwords: a ticket from before the lock is no way around it.
  EXPECT_EQ(lockedFor(verify(step.body["ticket"], code())), 60);
  now = advance(60);
  EXPECT_EQ(verify(step.body["ticket"], wrongCodeFor(enrolledSecret)).status, 401);
  EXPECT_EQ(lockedFor(login("ana@x.test", password)), 120);
  now = advance(120);
  auto done = verify(step.body["ticket"], code());
  ASSERT_EQ(done.status, 200) << done.raw.body;

  // The complete sign-in cleared the count: four failures pass again, and wrong codes count with them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("ana@x.test", "wrong-" + std::to_string(i)).status, 401) << i;
  auto next = login("ana@x.test", password);
  ASSERT_EQ(next.status, 200) << next.raw.body;
  EXPECT_EQ(verify(next.body["ticket"], wrongCodeFor(enrolledSecret)).status, 401);  // the 4th
  auto other = login("ana@x.test", password);
  ASSERT_EQ(other.status, 200) << "four failures do not lock yet";
  EXPECT_EQ(verify(other.body["ticket"], wrongCodeFor(enrolledSecret)).error(),
            "Código incorreto. Confira o autenticador e tente de novo.");  // the 5th
  EXPECT_EQ(lockedFor(verify(next.body["ticket"], code())), 30) << "a fresh ticket did not reset the count";
  EXPECT_EQ(lockedFor(login("ana@x.test", password)), 30);

  // An address without an account is locked alike, so that the answers never tell which ones have one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ninguem@x.test", "x").raw.body, login("bia@x.test", "y").raw.body) << i;
  auto unknown = login("ninguem@x.test", "x");
  auto known = login("bia@x.test", password);
  EXPECT_EQ(lockedFor(unknown), 30);
  EXPECT_EQ(unknown.raw.body, known.raw.body);

  // The longest lock is a quarter of an hour.
  for (int wait = 30; wait < 900; wait *= 2) {
    EXPECT_EQ(lockedFor(login("ninguem@x.test", "x")), wait);
    now = advance(wait);
    EXPECT_EQ(login("ninguem@x.test", "x").status, 401);
  }
  EXPECT_EQ(lockedFor(login("ninguem@x.test", "x")), 900);
}

TEST_F(RelayAuth, AnAccountHoldsAFewTicketsAtATime) {
  std::vector<Http> steps;
  for (int i = 0; i < 4; ++i) {
    steps.push_back(login("caio@x.test", password));
    ASSERT_EQ(steps.back().status, 200) << steps.back().raw.body;
  }
  // The fourth replaced the oldest; the others are still good.
  EXPECT_EQ(verify(steps[0].body["ticket"], codeFor(steps[0].body["secret"])).error(),
            "Sua tentativa de entrada expirou. Entre novamente.");
  EXPECT_EQ(verify(steps[1].body["ticket"], wrongCodeFor(steps[1].body["secret"])).status, 401);
  auto done = verify(steps[3].body["ticket"], codeFor(steps[3].body["secret"]));
  EXPECT_EQ(done.status, 200) << done.raw.body;
  // Another account's tickets are its own.
  EXPECT_EQ(login("ana@x.test", password).status, 200);
}

TEST_F(RelayAuth, LogoutRevokesTheToken) {
  std::string token = signInSkipping(port, "bia@x.test", password);
  std::string other = signInSkipping(port, "bia@x.test", password);
  ASSERT_EQ(call(port, "GET", "/remote/api/devices", {}, token).status, 200);
  ASSERT_EQ(call(port, "POST", "/remote/api/auth/logout", {}, token).status, 200);
  for (const char* path : {"/remote/api/me", "/remote/api/devices"}) {
    auto r = call(port, "GET", path, {}, token);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.error(), "Sua sessão expirou. Entre novamente.") << path;
  }
  EXPECT_EQ(call(port, "POST", "/remote/api/auth/logout", {}, token).status, 401);
  // Only that token: the same account's other sign-in goes on.
  EXPECT_EQ(call(port, "GET", "/remote/api/me", {}, other).status, 200);
}

TEST_F(RelayAuth, RequestsWithoutAValidTokenAreRefused) {
  for (const std::string& token : {std::string(), std::string("0123"), std::string(64, 'a')}) {
    for (const char* path : {"/remote/api/me", "/remote/api/devices"})
      EXPECT_EQ(call(port, "GET", path, {}, token).status, 401) << path << " " << token;
    EXPECT_EQ(post(port, "/remote/api/assistant", {{"id", "123456789012"}, {"message", "oi"}}, token).status, 401);
  }
  // The scheme is matched without case, as HTTP says.
  std::string token = signInSkipping(port, "bia@x.test", password);
  auto lower = call(port, "GET", "/remote/api/me", {}, {}, {{"Authorization", "bearer " + token}});
  EXPECT_EQ(lower.status, 200);
}

}  // namespace
