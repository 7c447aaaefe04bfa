// The relay's REST surface against the real binary: bad input, routing, the machine list, the assistant,
// the development API, persistence across a restart, and the command line.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "relay_fixture.h"

namespace {

using namespace relaytest;

// Runs the relay binary as a child process and checks its answers over loopback HTTP. The fixture
// writes a seed of two organisations, starts a relay on it and keeps its port; the tests then sign
// in and pass the bearer token to later calls. Tests that need other options drop that relay and
// call start again with the same folder and password, so a database written by one relay can be
// opened by the next. The command-line tests use no fixture and judge the binary by its exit
// status and output.
const std::string kAccessKey = std::string(64, 'c');

// Two organisations, so the tests can check that one does not see the other's machines and that a
// new machine must name its owner. The second machine of Empresa X gives just an id and the online
// flag, which leaves its other fields to the relay's defaults. In the nested braces, a list made
// up of name and value pairs becomes a JSON object and other lists become arrays, so the extra
// pair of braces around a single technician or machine is what keeps it an array.
json baseSeed(const std::string& password) {
  return json{{"orgs",
               {{{"name", "Empresa X"},
                 {"agentKey", "agent-key-for-x-0001"},
                 {"technicians", {{{"email", "bia@x.test"}, {"password", password}, {"name", "Bia Reis"}, {"canSkipSetup", true}}}},
                 {"machines",
                  {{{"id", "123456789012"}, {"name", "Recepção"}, {"version", "3.1.0"}, {"installed", true},
                    {"lastAccess", "2026-12-01T10:00:00Z"}, {"lastBy", "Ana Souza"}},
                   {{"id", "000000000002"}, {"online", true}}}}},
                {{"name", "Empresa Y"},
                 {"technicians", {{{"email", "yuri@y.test"}, {"password", password}, {"canSkipSetup", true}}}},
                 {"machines", {{{"id", "999999999999"}, {"name", "Só da Y"}}}}}}}};
}

// GoogleTest builds a new object for each test, so the folder, password and relay are not shared,
// and a test may change machines or enrol Bia without affecting another.
class RelayRest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the random password and the relay's own random key are drawn. A failed
    // assertion here ends SetUp, and GoogleTest then skips the test body.
    ASSERT_TRUE(relay::initCrypto());
    password = "pw-" + relay::randomHex(8);
    // The access key option takes 64 hexadecimal characters, which 64 times 'c' satisfies. The 400
    // ms delay is the lower bound that the assistant test measures.
    start({"--dev-api", "--access-key", kAccessKey, "--assistant-delay", "400"});
  }
  // Writes the seed to the same path with the same password on each call, so a restarted relay
  // reads identical content. The assignment builds the new Relay before it destroys the old one;
  // callers that must not have two running reset relayProc or end its process first. The port is a
  // new free one each time and has to be read again.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--seed", writeSeed(dir, baseSeed(password))};
    args.insert(args.end(), extra.begin(), extra.end());
    relayProc = std::make_unique<Relay>(args);
    port = relayProc->port();
  }
  // Declared before relayProc on purpose: members are destroyed in reverse order, so the relay is
  // killed before the folder holding its seed and database goes away.
  testsupport::TempDir dir;
  std::string password;
  std::unique_ptr<Relay> relayProc;
  int port = 0;
};

TEST_F(RelayRest, BadBodiesAreRefusedWithATextAndTheRelayGoesOn) {
  std::string token = signInSkipping(port, "bia@x.test", password);
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  // Bodies are raw text because several cannot be made from a json value: one is cut short, one is
  // empty, and one holds the byte 0xff, which is not valid in UTF-8. The last case has 70 * 1024 =
  // 71680 characters in the email alone, above the limit of 65536 bytes for the whole body.
  const Case cases[] = {
      {"auth/login", "{\"email\":", "Pedido inválido: o corpo não é um JSON válido."},
      {"auth/login", "", "Pedido inválido: o corpo não é um JSON válido."},
      {"auth/login", "[\"email\",\"password\"]", "Pedido inválido: o corpo deve ser um objeto JSON."},
      {"auth/login", "\"text\"", "Pedido inválido: o corpo deve ser um objeto JSON."},
      {"auth/login", "{\"email\":\"a\xff@x\",\"password\":\"p\"}", "Pedido inválido: o corpo não é um JSON válido."},
      {"auth/login", "{}", "Pedido inválido: falta \"email\"."},
      {"auth/login", "{\"email\":\"bia@x.test\"}", "Pedido inválido: falta \"password\"."},
      {"auth/login", "{\"email\":7,\"password\":\"p\"}", "Pedido inválido: \"email\" deve ser um texto."},
      {"auth/login", "{\"email\":\"bia@x.test\",\"password\":[]}", "Pedido inválido: \"password\" deve ser um texto."},
      {"auth/invite", "{\"email\":\"n@x.test\",\"password\":\"long-enough-pw\"}", "Pedido inválido: falta \"code\"."},
      {"auth/verify", "{\"code\":\"123456\"}", "Pedido inválido: falta \"ticket\"."},
      {"auth/verify", "{\"ticket\":1,\"code\":\"123456\"}", "Pedido inválido: \"ticket\" deve ser um texto."},
      {"auth/verify", "{\"ticket\":\"t\",\"code\":123456}", "Pedido inválido: \"code\" deve ser um texto."},
      {"auth/verify", "{\"ticket\":\"t\",\"code\":\"1\",\"skipSetup\":\"true\"}",
       "Pedido inválido: \"skipSetup\" deve ser true ou false."},
      {"assistant", "{\"id\":123456789012,\"message\":\"oi\"}", "Pedido inválido: \"id\" deve ser um texto."},
      {"assistant", "{\"id\":\"123456789012\"}", "Pedido inválido: falta \"message\"."},
      {"assistant", "{\"id\":\"123456789012\",\"message\":\"  \\n \"}", "Escreva uma pergunta para o assistente."},
      {"auth/login", "{\"email\":\"" + std::string(70 * 1024, 'a') + "\",\"password\":\"p\"}",
       "Pedido grande demais (máximo de 64 KiB)."},
  };
  for (auto& c : cases) {
    // The token goes along on each path, so the assistant cases are refused for their body and not
    // for a missing sign-in.
    auto r = call(port, "POST", std::string("/remote/api/") + c.path, c.body, token);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.substr(0, 80);
    // The body is cut to 80 characters in the failure text, which keeps the oversized case from
    // flooding the log.
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body.substr(0, 80);
  }
  // Still serving, and the token still good.
  EXPECT_EQ(call(port, "GET", "/remote/api/me", {}, token).status, 200);
  EXPECT_TRUE(relayProc->process().running());
}

TEST_F(RelayRest, AFullSizeBodyPassesAndOneByteMoreDoesNot) {
  // Pads the password so that the whole body has exactly the given size. The head takes 34 bytes
  // and the tail 2, so a size of 65536 gives 65500 times 'p'. The size must be at least 36, since
  // the subtraction is unsigned and would wrap.
  auto body = [](std::size_t size) {
    std::string head = "{\"email\":\"bia@x.test\",\"password\":\"", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  // 401 shows that the body was read and parsed and just the password was wrong; with one byte
  // more the size limit answers 400 before the password matters.
  EXPECT_EQ(call(port, "POST", "/remote/api/auth/login", body(65536)).status, 401);
  EXPECT_EQ(call(port, "POST", "/remote/api/auth/login", body(65537)).status, 400);
}

TEST_F(RelayRest, UnknownPathsAndWrongMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    // The expected Allow header; null means the header is not checked.
    const char* allow;
  };
  // A known path with the wrong method gives 405 and names the methods it takes, while an unknown
  // path gives 404, and a trailing slash already makes a path unknown. The WebSocket paths answer
  // a plain GET with 426, because the request does not ask for an upgrade.
  const Case cases[] = {
      {"GET", "/remote/api/nothing", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "/remote/api/me/", 404, nullptr},
      {"GET", "/remote/api/auth/login", 405, "POST"},
      {"DELETE", "/remote/api/devices", 405, "GET, HEAD"},
      {"POST", "/remote/api/me", 405, "GET, HEAD"},
      {"POST", "/remote/viewer", 405, "GET"},
      {"GET", "/remote/viewer", 426, nullptr},
      {"GET", "/remote/agent", 426, nullptr},
  };
  for (auto& c : cases) {
    // Wrapping the literal in std::string compares the text; two char pointers would be compared
    // by address.
    auto r = call(port, c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_FALSE(r.error().empty()) << c.method << " " << c.path << ": " << r.raw.body;
    if (c.allow) {
      EXPECT_EQ(r.raw.header("Allow").value_or(""), c.allow) << c.method << " " << c.path;
    }
  }
  // A query string does not change the route.
  EXPECT_EQ(call(port, "GET", "/remote/api/me?x=1").status, 401);
  // Garbage instead of HTTP gets a 400, and the relay goes on.
  auto garbage = testsupport::rawRequest(port, "HELLO THERE\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  EXPECT_EQ(call(port, "GET", "/remote/api/me").status, 401);
}

TEST_F(RelayRest, DevicesListTheOrganisationsMachinesOnly) {
  std::string token = signInSkipping(port, "bia@x.test", password);
  auto r = call(port, "GET", "/remote/api/devices", {}, token);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.is_array()) << r.raw.body;
  ASSERT_EQ(r.body.size(), 2u) << r.raw.body;
  // Indexed by id so that the test does not depend on the order of the list. The comparisons below
  // take whole objects, so an extra or missing field fails as well as a wrong value.
  std::map<std::string, json> byId;
  for (auto& m : r.body) byId[m["id"]] = m;
  EXPECT_EQ(byId["123456789012"],
            (json{{"id", "123456789012"}, {"name", "Recepção"}, {"online", false}, {"version", "3.1.0"},
                  {"installed", true}, {"lastAccess", "2026-12-01T10:00:00Z"}, {"lastBy", "Ana Souza"}}));
  // Never accessed: year 1. Online by the seed's flag, without an agent.
  EXPECT_EQ(byId["000000000002"],
            (json{{"id", "000000000002"}, {"name", ""}, {"online", true}, {"version", ""}, {"installed", false},
                  {"lastAccess", "0001-01-01T00:00:00Z"}, {"lastBy", ""}}));

  std::string yuri = signInSkipping(port, "yuri@y.test", password);
  auto y = call(port, "GET", "/remote/api/devices", {}, yuri);
  ASSERT_EQ(y.body.size(), 1u);
  EXPECT_EQ(y.body[0]["id"], "999999999999");
}

TEST_F(RelayRest, AssistantAnswersAfterTheDelayForMachinesOfTheOrganisation) {
  std::string token = signInSkipping(port, "bia@x.test", password);
  // The steady clock is used because a change to the system time during the call cannot distort
  // the measured wait.
  auto started = std::chrono::steady_clock::now();
  auto r = post(port, "/remote/api/assistant",
                {{"id", "123456789012"}, {"message", "Operador: a tela do cliente fica piscando"}}, token);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.raw.body;
  std::string reply = r.body["reply"];
  // The marker "[graphics-reset]" is 16 characters long and must end the reply. The complaint
  // about a flickering screen is what leads the assistant to it.
  EXPECT_EQ(reply.substr(reply.size() - 16), "[graphics-reset]");
  // --assistant-delay 400: never sooner (a lower bound only; how much later depends on the machine).
  EXPECT_GE(waited, std::chrono::milliseconds(400));

  // This machine is in the seed but belongs to Empresa Y, so for Bia it is answered as not found.
  auto other = post(port, "/remote/api/assistant", {{"id", "999999999999"}, {"message", "oi"}}, token);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.error(), "Computador não encontrado.");

  // The development API lists what the assistant answered, as it arrived; a refused question is not there.
  auto asked = [&](const std::string& key) {
    return call(port, "GET", "/remote/dev/assistant", {}, {}, {{"X-Dev-Key", key}});
  };
  EXPECT_EQ(asked(std::string(64, 'd')).status, 403);
  auto list = asked(kAccessKey);
  ASSERT_EQ(list.status, 200) << list.raw.body;
  EXPECT_EQ(list.body, (json::array({{{"id", "123456789012"}, {"email", "bia@x.test"},
                                       {"message", "Operador: a tela do cliente fica piscando"}}})));

  // Answers set through the development API come first, in order; then the rules answer again.
  auto script = [&](const std::string& body) {
    return call(port, "PUT", "/remote/dev/assistant", body, {}, {{"X-Dev-Key", kAccessKey}});
  };
  for (const char* bad : {"{}", "{\"answers\":{}}", "{\"answers\":[1]}", "{\"answers\":[{\"status\":99}]}",
                          "{\"answers\":[{\"status\":\"200\"}]}"})
    EXPECT_EQ(script(bad).status, 400) << bad;
  // Two answers are queued: the first sets its own status, the second leaves it out and is sent as
  // 200. The body need not be an object, as the array [1] shows.
  auto queued = script("{\"answers\":[{\"status\":503,\"body\":{\"error\":\"fora do ar\"}},{\"body\":[1]}]}");
  ASSERT_EQ(queued.status, 200) << queued.raw.body;
  EXPECT_EQ(queued.body, (json{{"queued", 2}}));
  // Sends the same question each time, so the differences between the three replies come from the
  // queue alone.
  auto ask = [&] { return post(port, "/remote/api/assistant", {{"id", "123456789012"}, {"message", "oi"}}, token); };
  auto first = ask();
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, (json{{"error", "fora do ar"}}));
  auto second = ask();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, json::array({1}));
  auto third = ask();
  EXPECT_EQ(third.status, 200);
  EXPECT_TRUE(third.body.contains("reply")) << third.raw.body;
}

TEST_F(RelayRest, DevApiChangesTheListBehindItsKey) {
  std::string token = signInSkipping(port, "bia@x.test", password);
  auto put = [&](const std::string& id, const json& body, const std::string& key) {
    return call(port, "PUT", "/remote/dev/machines/" + id, body.dump(), {}, {{"X-Dev-Key", key}});
  };
  EXPECT_EQ(put("555555555555", {{"name", "Nova"}}, "").status, 403);
  EXPECT_EQ(put("555555555555", {{"name", "Nova"}}, std::string(64, 'd')).status, 403);
  // Two organisations: a new machine must say which.
  EXPECT_EQ(put("555555555555", {{"name", "Nova"}}, kAccessKey).status, 400);
  auto created = put("555555555555", {{"name", "Nova"}, {"org", "Empresa X"}, {"online", true}}, kAccessKey);
  ASSERT_EQ(created.status, 200) << created.raw.body;
  EXPECT_EQ(created.body["online"], true);

  auto list = call(port, "GET", "/remote/api/devices", {}, token);
  ASSERT_EQ(list.body.size(), 3u);

  // A partial update changes only what it names.
  auto renamed = put("555555555555", {{"name", "Renomeada"}}, kAccessKey);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["name"], "Renomeada");
  EXPECT_EQ(renamed.body["online"], true);

  // Refused in turn: a lastAccess that is not a time, an id in the body that differs from the one
  // in the path, an id shorter than 12 digits, and an organisation that does not exist.
  EXPECT_EQ(put("555555555555", {{"lastAccess", "ontem"}}, kAccessKey).status, 400);
  EXPECT_EQ(put("555555555555", {{"id", "555555555556"}}, kAccessKey).status, 400);
  EXPECT_EQ(put("5555", {{"name", "x"}}, kAccessKey).status, 400);
  EXPECT_EQ(put("555555555555", {{"org", "Empresa Z"}}, kAccessKey).status, 400);

  auto del = [&](const std::string& id) {
    return call(port, "DELETE", "/remote/dev/machines/" + id, {}, {}, {{"X-Dev-Key", kAccessKey}});
  };
  EXPECT_EQ(del("555555555555").status, 200);
  // The second delete gets 404, which shows that the first one really removed the machine.
  EXPECT_EQ(del("555555555555").status, 404);
  EXPECT_EQ(call(port, "GET", "/remote/api/devices", {}, token).body.size(), 2u);

  auto sessions = call(port, "GET", "/remote/dev/sessions", {}, {}, {{"X-Dev-Key", kAccessKey}});
  ASSERT_EQ(sessions.status, 200);
  EXPECT_EQ(sessions.body, json::array());
}

// The relay takes an authenticator code once; moving its clock on hands a test the next code at once.
TEST_F(RelayRest, DevClockMovesTheSignInsOnToTheNextCode) {
  auto clock = [&](const std::string& method, const std::string& body, const std::string& key = kAccessKey) {
    return call(port, method, "/remote/dev/clock", body, {}, {{"X-Dev-Key", key}});
  };
  auto start = clock("GET", "");
  ASSERT_EQ(start.status, 200) << start.raw.body;
  std::int64_t relayNow = start.body["now"];
  // Without an advance the relay's clock follows the system's; five seconds leave room for a slow
  // start or reply.
  EXPECT_LE(std::abs(relayNow - now()), 5);

  // Runs both sign-in steps with the code for time `at`. Until the account is enrolled, the login
  // reply carries a new secret, which replaces the argument; later replies have none and the
  // argument is used. The secret is returned with the reply so that the next call can pass it in.
  auto signIn = [&](const std::string& secret, std::int64_t at) {
    auto step = post(port, "/remote/api/auth/login", {{"email", "bia@x.test"}, {"password", password}});
    EXPECT_EQ(step.status, 200) << step.raw.body;
    std::string enrol = step.body.value("secret", secret);
    std::string code = relay::totp::codeAt(decodedKey(enrol), at);
    return std::pair{post(port, "/remote/api/auth/verify", {{"ticket", step.body["ticket"]}, {"code", code}}), enrol};
  };
  auto [enrolled, secret] = signIn("", relayNow);
  ASSERT_EQ(enrolled.status, 200) << enrolled.raw.body;
  // The same time gives the same code, which the enrolment has just used up.
  EXPECT_EQ(signIn(secret, relayNow).first.error(), "Este código já foi usado. Aguarde o próximo código do autenticador.");

  // An authenticator step lasts 30 s, so moving on by 30 lands in a later step wherever the clock
  // stood: 1000 is in step 33 (1000 / 30) and 1030 in step 34. The new code is computed from the
  // time the relay returns, not from the test's own clock.
  auto moved = clock("POST", R"({"advance":30})");
  ASSERT_EQ(moved.status, 200) << moved.raw.body;
  std::int64_t later = moved.body["now"];
  EXPECT_GE(later, relayNow + 30);
  EXPECT_EQ(signIn(secret, later).first.status, 200);

  // Refused are a step backwards, one second more than a day (86400 s), a number sent as text, and
  // a missing field.
  for (const char* bad : {R"({"advance":-1})", R"({"advance":86401})", R"({"advance":"30"})", "{}"})
    EXPECT_EQ(clock("POST", bad).status, 400) << bad;
  EXPECT_EQ(clock("GET", "", "").status, 403);
  EXPECT_EQ(call(port, "PUT", "/remote/dev/clock", "{}", {}, {{"X-Dev-Key", kAccessKey}}).status, 405);
}

TEST_F(RelayRest, DevApiIsAbsentUnlessTurnedOn) {
  // Ends the relay from SetUp, which has the development API on, before one without it starts. The
  // 404 below means the route itself is absent; a wrong key would give 403.
  relayProc.reset();
  start({"--access-key", kAccessKey});
  auto r = call(port, "PUT", "/remote/dev/machines/555555555555", "{\"org\":\"Empresa X\"}", {},
                {{"X-Dev-Key", kAccessKey}});
  EXPECT_EQ(r.status, 404);
}

TEST_F(RelayRest, DatabaseKeepsAccountsAndMachinesAcrossARestart) {
  relayProc.reset();
  std::string db = dir.file("relay.db");
  start({"--db", db, "--dev-api", "--access-key", kAccessKey});
  // The keyword struct is needed because the function stat has the same name and hides the type.
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "password hashes and authenticator secrets are for the relay's eyes only";

  // Enrol Bia (she could skip, but enrols), change a machine, keep a token.
  auto step = post(port, "/remote/api/auth/login", {{"email", "bia@x.test"}, {"password", password}});
  std::string secret = step.body["secret"];
  // Leaves skipSetup out, so the code completes the enrolment and the secret from the login reply
  // becomes the account's own.
  auto done = post(port, "/remote/api/auth/verify", {{"ticket", step.body["ticket"]}, {"code", codeFor(secret)}});
  ASSERT_EQ(done.status, 200) << done.raw.body;
  std::string token = done.body["token"];
  ASSERT_EQ(call(port, "PUT", "/remote/dev/machines/123456789012", json{{"name", "Recepção 2"}}.dump(), {},
                 {{"X-Dev-Key", kAccessKey}})
                .status,
            200);
  // The enrolment has spent the current step's code, so this sign-in takes the next step's, which
  // the relay's window also accepts. It yields a second token, so one can be revoked while the
  // other stays valid.
  std::string revoked = signInWithCode(port, "bia@x.test", password, secret, 1);
  ASSERT_EQ(call(port, "POST", "/remote/api/auth/logout", {}, revoked).status, 200);

  // SIGTERM lets the relay shut down by itself, and waiting for exit status 0 makes sure it is
  // done with the database before the next relay opens it.
  kill(relayProc->process().pid(), SIGTERM);
  ASSERT_EQ(relayProc->process().wait(10s), 0) << relayProc->output();
  // Same database, same seed: what happened in between stays.
  start({"--db", db});
  auto me = call(port, "GET", "/remote/api/me", {}, token);
  ASSERT_EQ(me.status, 200) << me.raw.body;
  EXPECT_EQ(me.body["email"], "bia@x.test");
  EXPECT_EQ(call(port, "GET", "/remote/api/me", {}, revoked).status, 401);
  auto again = post(port, "/remote/api/auth/login", {{"email", "bia@x.test"}, {"password", password}});
  EXPECT_FALSE(again.body.contains("setup")) << "the enrolment was kept: " << again.raw.body;
  // The seed still calls this machine "Recepção", so finding "Recepção 2" shows that the stored
  // row wins over the seed.
  auto list = call(port, "GET", "/remote/api/devices", {}, token);
  bool renamed = false;
  for (auto& m : list.body) renamed = renamed || m["name"] == "Recepção 2";
  EXPECT_TRUE(renamed) << list.raw.body;
}

// A database that fails under the relay (here: its tables dropped by another program) must answer as a
// failure, never as "no such account", "no such machine" or "signed out".
TEST_F(RelayRest, ABrokenDatabaseAnswersAsAFailureNotAsNotFound) {
  relayProc.reset();
  std::string db = dir.file("relay.db");
  start({"--db", db});
  std::string token = signInSkipping(port, "bia@x.test", password);
  ASSERT_FALSE(token.empty());

  // A second connection to the same file, opened while the relay runs, takes the tables away
  // beneath it. It is closed before the requests so that it holds no lock on the database.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE tokens; DROP TABLE invites; DROP TABLE machines; DROP TABLE technicians;",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_close(other);

  struct Case {
    const char* method;
    const char* path;
    json body;
  };
  // A null body means that none is sent. The token and the password were both valid before the
  // tables went, so a 401 here would wrongly blame the caller.
  const Case cases[] = {
      {"GET", "/remote/api/me", nullptr},
      {"GET", "/remote/api/devices", nullptr},
      {"POST", "/remote/api/auth/login", {{"email", "bia@x.test"}, {"password", password}}},
      {"POST", "/remote/api/auth/invite", {{"email", "n@x.test"}, {"password", "long-enough-pw"}, {"code", "X"}}},
      {"POST", "/remote/api/auth/logout", nullptr},
  };
  for (auto& c : cases) {
    auto r = call(port, c.method, c.path, c.body.is_null() ? "" : c.body.dump(), token);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.raw.body;
    EXPECT_EQ(r.error(), "Erro interno do servidor. Tente novamente.") << c.path;
  }
  EXPECT_NE(relayProc->output().find("no such table"), std::string::npos)
      << "the log says what failed:\n" << relayProc->output();
}

TEST(RelayCommandLine, BadOptionsAndFilesEndWithAMessage) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  std::string badSeed = dir.file("bad.json");
  FILE* f = fopen(badSeed.c_str(), "w");
  fputs("{\"orgs\":[{\"name\":\"X\",\"machines\":[{\"id\":\"12\"}]}]}", f);
  fclose(f);
  std::string notDb = dir.file("not.db");
  f = fopen(notDb.c_str(), "w");
  fputs("this is not a database, just text that is long enough to have a header", f);
  fclose(f);
  // Exit status 2 stands for a wrong command line and 1 for a file that cannot be used. Each case
  // must make the relay end by itself, since the test needs its exit status. In the stray argument
  // case the seed "x" is never reported: the command line is judged first.
  const Case cases[] = {
      {{"--port", "70000"}, 2, "-port: use um número de 0 a 65535"},
      {{"--access-key", "abc"}, 2, "-access-key: use 64 caracteres hexadecimais"},
      {{"--nonsense"}, 2, "opção não definida: -nonsense"},
      {{"--db"}, 2, "falta o valor da opção: -db"},
      {{"--db="}, 2, "-db: falta o nome do arquivo"},
      {{"--join-timeout", "0"}, 2, "-join-timeout: use ao menos 1 ms"},
      {{"--seed", "x", "stray"}, 2, "argumento inesperado: stray"},
      {{"--seed", dir.file("missing.json")}, 1, "não foi possível abrir o arquivo"},
      {{"--seed", badSeed}, 1, "orgs[0].machines[0].id: o ID tem 12 dígitos decimais"},
      {{"--db", notDb}, 1, "não é um banco de dados SQLite"},
  };
  for (auto& c : cases) {
    auto [status, out] = testsupport::run(TESSARY_DEVRELAY_BIN, c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  auto [status, out] = testsupport::run(TESSARY_DEVRELAY_BIN, {"--help"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("-assistant-delay ms"), std::string::npos) << out;
}

TEST(RelayCommandLine, TotpPrintsTheCurrentCode) {
  ASSERT_TRUE(relay::initCrypto());
  std::string secret = relay::totp::newSecret();
  // The code changes every 30 s, possibly between computing it here and the relay printing it. The
  // output is therefore judged only if the code is the same before and after the run; otherwise
  // the attempt is repeated, up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string before = codeFor(secret);
    auto [status, out] = testsupport::run(TESSARY_DEVRELAY_BIN, {"--totp", secret});
    ASSERT_EQ(status, 0) << out;
    if (before != codeFor(secret)) continue;  // a step boundary passed while it ran; ask again
    EXPECT_EQ(out, before + "\n");
    return;
  }
  FAIL() << "the step changed on every attempt";
}

}  // namespace
