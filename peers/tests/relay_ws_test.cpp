// The viewer and agent WebSockets against the real relay, with a fake agent and a fake viewer speaking
// the two protocols.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "relay_fixture.h"

#include "common/base64.h"

namespace {

using namespace relaytest;

const std::string kAccessKey = std::string(32, 'a') + std::string(32, 'b');
const std::string kOrgKey = "org-key-of-empresa-x";
const std::string kOnline = "111111111111";    // an agent registers it
const std::string kOffline = "222222222222";
const std::string kSeedOnline = "333333333333";  // listed online without an agent
const std::string kOtherOrg = "444444444444";


// A WebSocket opened by hand on a raw socket, for what no well-behaved client sends: an Origin of its
// choosing, a frame that announces more than it sends.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // The opening handshake, with an Origin when one is given; the reply's status (101: upgraded) and its
  // body after the head, if any.
  int handshake(const std::string& path, const std::optional<std::string>& origin, std::string* body = nullptr) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    if (!send(req + "\r\n")) return -1;
    auto end = buffered_.find("\r\n\r\n");
    while (end == std::string::npos && fill()) end = buffered_.find("\r\n\r\n");
    if (end == std::string::npos) return -1;
    std::string head = buffered_.substr(0, end);
    buffered_.erase(0, end + 4);
    if (body) {
      auto at = head.find("Content-Length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      while (buffered_.size() < length && fill()) {
      }
      *body = buffered_.substr(0, length);
    }
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
  }

  // A masked frame header as a client sends it: `opcode` (1 text, 2 binary, 0 continuation), `fin`, and
  // the payload length it announces.
  bool sendHeader(int opcode, bool fin, std::uint64_t length) {
    std::string h;
    h += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (length < 126) {
      h += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
      h += static_cast<char>(0x80 | 126);
      for (int i = 1; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
    } else {
      h += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    h += std::string(4, '\0');  // the mask key: zero, so the payload goes as it is
    return send(h);
  }
  bool send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads frames until the server's close frame; its code, or -1 when the connection ends without one or
  // nothing comes within `timeout`.
  int closeCode(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (buffered_.size() >= 2) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(buffered_[i]); };
        std::size_t length = b(1) & 0x7f, at = 2;
        if (length == 126) length = buffered_.size() >= 4 ? (b(2) << 8 | b(3)) : SIZE_MAX, at = 4;
        if (length == SIZE_MAX || buffered_.size() < at + length) break;
        if ((b(0) & 0x0f) == 8) return length >= 2 ? (b(at) << 8 | b(at + 1)) : 0;
        buffered_.erase(0, at + length);  // a message before the close: not what this waits for
      }
      if (std::chrono::steady_clock::now() > deadline || !fill(deadline)) return -1;
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 10s) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffered_;
};

class RelayWs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay::initCrypto());
    password = "pw-" + relay::randomHex(8);
    deviceKey = relay::randomHex(16);
  }
  void start(std::vector<std::string> extra = {}) {
    json seed{{"orgs",
               {{{"name", "Empresa X"},
                 {"agentKey", kOrgKey},
                 {"technicians", {{{"email", "bia@x.test"}, {"password", password}, {"name", "Bia Reis"}, {"canSkipSetup", true}}}},
                 {"machines",
                  {{{"id", kOnline}, {"name", "Recepção"}},
                   {{"id", kOffline}, {"name", "Caixa"}},
                   {{"id", kSeedOnline}, {"name", "Vitrine"}, {"online", true}}}}},
                {{"name", "Empresa Y"},
                 {"agentKey", "org-key-of-empresa-y"},
                 {"machines", {{{"id", kOtherOrg}}}}}}}};
    std::vector<std::string> args{"--seed", writeSeed(dir, seed), "--access-key", kAccessKey, "--dev-api"};
    args.insert(args.end(), extra.begin(), extra.end());
    relayProc = std::make_unique<Relay>(args);
    port = relayProc->port();
    token = signInSkipping(port, "bia@x.test", password);
  }

  json hello(const std::string& id, const std::string& key) {
    return {{"type", "hello"}, {"accessKey", kAccessKey}, {"org", kOrgKey}, {"id", id},
            {"deviceKey", key}, {"name", "Recepção (agente)"}, {"version", "3.2.0"}, {"installed", true}};
  }

  std::unique_ptr<ws::Client> agent(const std::string& id = kOnline) {
    auto a = connectWs(relayProc->url() + "/agent");
    EXPECT_TRUE(a->sendText(hello(id, deviceKey).dump()));
    EXPECT_EQ(readJson(*a), (json{{"type", "registered"}}));
    return a;
  }

  std::unique_ptr<ws::Client> viewer(ws::Client::Options options = {}) {
    return connectWs(relayProc->url() + "/viewer", options);
  }

  json join(const std::string& id) { return {{"type", "join"}, {"id", id}, {"accessKey", kAccessKey}, {"token", token}}; }

  // A viewer paired with the agent: joined on one side, `viewer` on the other.
  std::unique_ptr<ws::Client> paired(ws::Client& a, ws::Client::Options options = {}) {
    auto v = viewer(options);
    EXPECT_TRUE(v->sendText(join(kOnline).dump()));
    if (options.autoRead) {
      EXPECT_EQ(readJson(*v), (json{{"type", "joined"}}));
    }
    EXPECT_EQ(readJson(a), (json{{"type", "viewer"}, {"by", "bia@x.test"}}));
    return v;
  }

  json devices() { return call(port, "GET", "/remote/api/devices", {}, token).body; }
  json machine(const std::string& id) {
    for (auto& m : devices())
      if (m["id"] == id) return m;
    return json();
  }

  testsupport::TempDir dir;
  std::string password, deviceKey, token;
  std::unique_ptr<Relay> relayProc;
  int port = 0;
};

TEST_F(RelayWs, PairingForwardsTheExchangeAndBinaryBothWaysInOrder) {
  start();
  auto a = agent();
  EXPECT_EQ(machine(kOnline)["online"], true);
  EXPECT_EQ(machine(kOnline)["name"], "Recepção (agente)") << "the agent's hello names the machine";
  EXPECT_EQ(machine(kOnline)["lastAccess"], "0001-01-01T00:00:00Z");
  auto v = paired(*a);

  // The exchange passes byte for byte; other text types are dropped both ways.
  std::string pake = R"({"type":"pake","sid":"AAECAwQFBgcICQoLDA0ODw==","pub":"cHVi"})";
  ASSERT_TRUE(a->sendText(R"({"type":"screen","width":1})"));
  ASSERT_TRUE(a->sendText(pake));
  EXPECT_EQ(readRaw(*v, false), pake);
  std::string answer = R"({"type":"pake","pub":"eQ==","confirm":"Y29uZmlybQ=="})";
  ASSERT_TRUE(v->sendText(R"({"type":"join","id":"x"})"));
  ASSERT_TRUE(v->sendText(R"({"type":"chat","text":"oi"})"));
  ASSERT_TRUE(v->sendText(answer));
  EXPECT_EQ(readRaw(*a, false), answer);
  std::string ok = R"({"type":"pake_ok","confirm":"YWdlbnQ="})";
  ASSERT_TRUE(a->sendText(ok));
  EXPECT_EQ(readRaw(*v, false), ok);

  // Binary in both directions at once, sizes from empty to a 4 MiB test payload.
  std::vector<std::string> down, up;
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(256 * 1024),
                           std::size_t(4 * 1024 * 1024), std::size_t(17)}) {
    down.push_back(relay::randomBytes(size));
    up.push_back(relay::randomBytes(size));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    down.push_back(relay::randomBytes(1 + i * 97));
    up.push_back(relay::randomBytes(1 + i * 89));
  }
  std::thread agentSends([&] {
    for (auto& m : down) EXPECT_TRUE(a->sendBinary(m));
  });
  for (auto& m : up) ASSERT_TRUE(v->sendBinary(m));
  for (std::size_t i = 0; i < down.size(); ++i) ASSERT_TRUE(sameBytes(readRaw(*v, true), down[i])) << "agent → viewer #" << i;
  for (std::size_t i = 0; i < up.size(); ++i) ASSERT_TRUE(sameBytes(readRaw(*a, true), up[i])) << "viewer → agent #" << i;
  agentSends.join();

  // The access was recorded; the pairing is listed.
  auto m = machine(kOnline);
  EXPECT_EQ(m["lastBy"], "Bia Reis");
  EXPECT_NE(m["lastAccess"], "0001-01-01T00:00:00Z");
  auto sessions = call(port, "GET", "/remote/dev/sessions", {}, {}, {relayProc->devHeader()}).body;
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["id"], kOnline);
  EXPECT_EQ(sessions[0]["email"], "bia@x.test");
}

TEST_F(RelayWs, JoinRefusals) {
  start();
  auto a = agent();
  auto badToken = join(kOnline);
  badToken["token"] = std::string(64, '0');
  auto noToken = join(kOnline);
  noToken["token"] = "";
  auto badKey = join(kOnline);
  badKey["accessKey"] = std::string(64, 'f');
  auto wrongType = join(kOnline);
  wrongType["id"] = 111111111111;
  struct Case {
    const char* what;
    json msg;
    const char* type;
    const char* error;
  };
  const Case cases[] = {
      {"bad access key", badKey, "denied", "Chave de acesso inválida."},
      {"unknown token", badToken, "denied", "Sua sessão expirou. Entre novamente."},
      {"no token", noToken, "denied", "Sua sessão expirou. Entre novamente."},
      {"unknown machine", join("555555555555"), "error", "Computador não encontrado."},
      {"another company's machine", join(kOtherOrg), "error", "Computador não encontrado."},
      {"offline machine", join(kOffline), "error", "O computador não está online."},
      {"online only by the seed", join(kSeedOnline), "error", "O computador não está disponível."},
      {"id not a text", wrongType, "error", "Pedido de conexão inválido."},
  };
  for (auto& c : cases) {
    auto v = viewer();
    ASSERT_TRUE(v->sendText(c.msg.dump())) << c.what;
    EXPECT_EQ(readJson(*v), (json{{"type", c.type}, {"error", c.error}})) << c.what;
    EXPECT_EQ(readClose(*v), 1000) << c.what;
  }
  // None of them reached the agent: the first thing it hears is the real viewer.
  auto v = paired(*a);
  // One viewer per agent.
  auto second = viewer();
  ASSERT_TRUE(second->sendText(join(kOnline).dump()));
  EXPECT_EQ(readJson(*second), (json{{"type", "error"}, {"error", "Este computador já está em atendimento."}}));
  EXPECT_EQ(readClose(*second), 1000);
  // ...and the first one is still paired.
  ASSERT_TRUE(a->sendBinary("still here"));
  EXPECT_EQ(readRaw(*v, true), "still here");
}

TEST_F(RelayWs, StopEndsTheSessionAndTheAgentStaysOnline) {
  start();
  auto a = agent();
  auto v = paired(*a);
  ASSERT_TRUE(a->sendText(R"({"type":"stop"})"));
  EXPECT_EQ(readJson(*v), (json{{"type", "ended"}}));
  EXPECT_EQ(readClose(*v), 1000);
  // The agent is free for the next technician, and heard nothing about the first one leaving: it ended it.
  auto next = paired(*a);
  ASSERT_TRUE(next->sendBinary("x"));
  EXPECT_EQ(readRaw(*a, true), "x");
}

TEST_F(RelayWs, RefuseDeniesTheViewerWithTheAgentsText) {
  start();
  auto a = agent();
  auto v = paired(*a);
  ASSERT_TRUE(a->sendText(R"({"type":"refuse","error":"Senha incorreta."})"));
  EXPECT_EQ(readJson(*v), (json{{"type", "denied"}, {"error", "Senha incorreta."}}));
  EXPECT_EQ(readClose(*v), 1000);
  auto w = paired(*a);
  ASSERT_TRUE(a->sendText(R"({"type":"refuse"})"));
  EXPECT_EQ(readJson(*w), (json{{"type", "denied"}, {"error", "O acesso foi recusado."}}));
}

TEST_F(RelayWs, AClosedSocketEndsThePairingOnBothSides) {
  start();
  auto a = agent();
  auto v = paired(*a);
  v->close();
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer_left"}}));
  EXPECT_TRUE(call(port, "GET", "/remote/dev/sessions", {}, {}, {relayProc->devHeader()}).body.empty());
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));

  auto w = paired(*a);
  a.reset();  // the agent's connection drops without a close handshake
  EXPECT_EQ(readClose(*w), 1000);
  for (int i = 0; i < 100 && machine(kOnline)["online"] == true; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(machine(kOnline)["online"], false);
  // The ID can come back, with the same device key.
  auto again = agent();
  EXPECT_EQ(machine(kOnline)["online"], true);
}

// What an agent sent before it read `viewer_left` was meant for the viewer that left: the relay drops it
// until the agent's `idle`, and pairs a viewer who joins meanwhile only then.
TEST_F(RelayWs, AfterAViewerLeavesTheAgentsOldMessagesNeverReachTheNextViewer) {
  std::string record = dir.file("record.jsonl");
  start({"--record", record});
  auto a = agent();
  auto v = paired(*a);
  v->close();
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer_left"}}));

  // The technician reconnects at once. Nothing happens while the agent drains: no `joined`, no `viewer`.
  auto w = viewer();
  ASSERT_TRUE(w->sendText(join(kOnline).dump()));
  EXPECT_EQ(w->read(400ms).status, ws::ReadStatus::timeout) << "joined before the agent was idle";
  EXPECT_EQ(a->read(100ms).status, ws::ReadStatus::timeout) << "paired before the agent was idle";

  // The old session's tail, as the agent sent it before it read `viewer_left`; a stop among it must not
  // end the next session either.
  for (const char* stale : {R"({"type":"pake","sid":"AAECAwQFBgcICQoLDA0ODw==","pub":"c3RhbGU="})",
                            R"({"type":"pake_ok","confirm":"c3RhbGU="})", R"({"type":"stop"})"})
    ASSERT_TRUE(a->sendText(stale));
  ASSERT_TRUE(a->sendBinary("stale frame"));
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));

  EXPECT_EQ(readJson(*w), (json{{"type", "joined"}}));
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer"}, {"by", "bia@x.test"}}));
  std::string pake = R"({"type":"pake","sid":"DwAODQwLCgkIBwYFBAMCAQ==","pub":"ZnJlc2g="})";
  ASSERT_TRUE(a->sendText(pake));
  EXPECT_EQ(readRaw(*w, false), pake) << "the first thing the viewer hears is the new exchange";
  ASSERT_TRUE(a->sendBinary("fresh frame"));
  EXPECT_EQ(readRaw(*w, true), "fresh frame");
  ASSERT_TRUE(w->sendBinary("input"));
  EXPECT_EQ(readRaw(*a, true), "input");

  // A second `idle` with no viewer gone changes nothing.
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));
  ASSERT_TRUE(a->sendBinary("still paired"));
  EXPECT_EQ(readRaw(*w, true), "still paired");

  std::ifstream in(record);
  std::vector<std::string> forwarded, expected;
  for (std::string line; std::getline(in, line);) forwarded.push_back(json::parse(line)["data"]);
  for (const std::string& m : {pake, std::string("fresh frame"), std::string("input"), std::string("still paired")})
    expected.push_back(base64::encode(m));
  EXPECT_EQ(forwarded, expected) << "only the new session's messages were forwarded";
}

TEST_F(RelayWs, AViewerWaitsForTheDrainOnlyUpToItsLimit) {
  start({"--drain-wait", "300"});
  auto a = agent();
  auto v = paired(*a);
  v->close();
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer_left"}}));
  auto w = viewer();
  ASSERT_TRUE(w->sendText(join(kOnline).dump()));
  // One viewer waits at a time; another is refused at once.
  auto x = viewer();
  ASSERT_TRUE(x->sendText(join(kOnline).dump()));
  EXPECT_EQ(readJson(*x, 250ms), (json{{"type", "error"}, {"error", "Este computador já está em atendimento."}}));
  EXPECT_EQ(readJson(*w, 5s), (json{{"type", "error"}, {"error", "Este computador já está em atendimento."}}));
  EXPECT_EQ(readClose(*w), 1000);
  // The agent that answers late is still online, and the next viewer gets it.
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));
  auto y = paired(*a);
  ASSERT_TRUE(a->sendBinary("x"));
  EXPECT_EQ(readRaw(*y, true), "x");
}

TEST_F(RelayWs, AnAgentThatNeverAnswersTheLeaveIsDisconnected) {
  start({"--drain-timeout", "500"});
  auto a = agent();
  auto v = paired(*a);
  v->close();
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer_left"}}));
  auto w = viewer();
  ASSERT_TRUE(w->sendText(join(kOnline).dump()));
  EXPECT_EQ(readJson(*a, 5s), (json{{"type", "error"}, {"error", "O agente não confirmou o fim da sessão anterior a tempo."}}));
  EXPECT_EQ(readClose(*a), 1000);
  EXPECT_EQ(readJson(*w), (json{{"type", "error"}, {"error", "O computador não está online."}}));
  EXPECT_EQ(machine(kOnline)["online"], false);
  // It may register again at once.
  auto again = agent();
  auto next = paired(*again);
  ASSERT_TRUE(again->sendBinary("back"));
  EXPECT_EQ(readRaw(*next, true), "back");
}

TEST_F(RelayWs, NoJoinInTimeEndsTheConnection) {
  start({"--join-timeout", "300"});
  auto v = viewer();
  // Things that are not a join do not count as one.
  ASSERT_TRUE(v->sendText(R"({"type":"pake","pub":"x"})"));
  EXPECT_EQ(readJson(*v), (json{{"type", "error"}, {"error", "O pedido de conexão não chegou a tempo."}}));
  EXPECT_EQ(readClose(*v), 1000);
  auto a = connectWs(relayProc->url() + "/agent");
  EXPECT_EQ(readJson(*a), (json{{"type", "error"}, {"error", "O registro do agente não chegou a tempo."}}));
  EXPECT_EQ(readClose(*a), 1000);
}

TEST_F(RelayWs, GarbageIsIgnoredAndTheRelayGoesOnServing) {
  start();
  auto a = agent();
  auto v = viewer();
  for (const char* junk : {"", "not json", "{", "[1,2,3]", "42", "null", R"({"type":7})", R"({"no":"type"})",
                           R"({"type":"nonsense"})", R"({"type":"pake","pub":"eA=="})", R"({"type":"JOIN"})"})
    ASSERT_TRUE(v->sendText(junk)) << junk;
  ASSERT_TRUE(v->sendBinary("binary before a join goes nowhere"));
  ASSERT_TRUE(v->sendText(join(kOnline).dump()));
  EXPECT_EQ(readJson(*v), (json{{"type", "joined"}}));
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer"}, {"by", "bia@x.test"}}));
  // The same on the agent's side once paired.
  for (const char* junk : {"not json", R"({"type":"hello"})", R"({"type":["pake"]})"}) ASSERT_TRUE(a->sendText(junk));
  ASSERT_TRUE(a->sendBinary("after the junk"));
  EXPECT_EQ(readRaw(*v, true), "after the junk");

  // Text that is not UTF-8 breaks the WebSocket protocol itself: that connection is failed (1007), the
  // others are not.
  auto rude = viewer();
  ASSERT_TRUE(rude->sendText("{\"type\":\"join\",\"id\":\"\xff\xfe\"}"));
  EXPECT_EQ(readClose(*rude), 1007);
  ASSERT_TRUE(v->sendBinary("still paired"));
  EXPECT_EQ(readRaw(*a, true), "still paired");
  EXPECT_TRUE(relayProc->process().running());
}

TEST_F(RelayWs, OversizedMessagesCloseOnlyTheirConnection) {
  start();
  auto a = agent();
  auto v = paired(*a);
  // Text: 64 KiB at most.
  ASSERT_TRUE(v->sendText(std::string(64 * 1024 + 1, ' ')));
  EXPECT_EQ(readClose(*v), 1009);
  EXPECT_EQ(readJson(*a), (json{{"type", "viewer_left"}}));
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));

  // Binary: 32 MiB passes, one byte more does not.
  auto w = paired(*a);
  std::string big(32 * 1024 * 1024, 'z');
  ASSERT_TRUE(a->sendBinary(big, 60s));
  EXPECT_TRUE(sameBytes(readRaw(*w, true, 60s), big));
  big.push_back('z');
  a->sendBinary(big, 60s);
  EXPECT_EQ(readClose(*a, 30s), 1009);
  EXPECT_EQ(readClose(*w), 1000) << "the agent's viewer is let go with it";

  // The relay itself goes on.
  auto again = agent();
  EXPECT_EQ(machine(kOnline)["online"], true);
}

// Announcing a huge text message is no way to make the relay hold it: the size rule refuses it as its first
// pieces arrive, long before the rest could be sent.
TEST_F(RelayWs, AnOversizedMessageIsRefusedAsItArrives) {
  start();
  auto a = agent();
  struct Case {
    const char* what;
    std::function<bool(RawSocket&)> send;
  };
  const std::string piece(256 * 1024, 'x');
  const Case cases[] = {
      {"a text frame that announces 31 MiB",
       [&](RawSocket& r) { return r.sendHeader(1, true, 31u << 20) && r.send(piece); }},
      {"a text message of 40 KiB, then a continuation that announces 30 MiB",
       [&](RawSocket& r) { return r.sendHeader(1, false, 40 * 1024) && r.send(piece.substr(0, 40 * 1024)) &&
                                  r.sendHeader(0, true, 30u << 20); }},
      {"a binary frame that announces 33 MiB", [&](RawSocket& r) { return r.sendHeader(2, true, 33u << 20); }},
  };
  for (auto& c : cases) {
    RawSocket raw(port);
    ASSERT_EQ(raw.handshake("/remote/viewer", std::nullopt), 101) << c.what;
    ASSERT_TRUE(c.send(raw)) << c.what;
    EXPECT_EQ(raw.closeCode(), 1009) << c.what;
  }
  // The agent and the relay go on.
  auto v = paired(*a);
  ASSERT_TRUE(a->sendBinary("after"));
  EXPECT_EQ(readRaw(*v, true), "after");
}

// A session window is a page of the host's loopback server; no page of another site may open the viewer
// socket through the technician's browser. Programs that are not browsers send no Origin at all.
TEST_F(RelayWs, TheViewerSocketTakesPagesOfTheLoopbackOnly) {
  start();
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 101},
      {"http://127.0.0.1:49152", 101},
      {"http://localhost:8080", 101},
      {"http://127.0.0.1", 101},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://127.0.0.1.evil.example", 403},
      {"http://localhost.evil.example:80", 403},
      {"http://127.0.0.1:8080.evil.example", 403},
      {"https://127.0.0.1:49152", 403},
      {"http://[::1]:49152", 403},
      {"http://127.0.0.1:49152/", 403},
      {"http://127.0.0.1:", 403},
      {"", 403},
  };
  for (auto& c : cases) {
    RawSocket raw(port);
    std::string body;
    EXPECT_EQ(raw.handshake("/remote/viewer", c.origin, &body), c.status) << c.origin.value_or("(none)");
    if (c.status == 403) {
      EXPECT_EQ(json::parse(body, nullptr, false).value("error", ""),
                "Origem não permitida: conecte-se pelo aplicativo Tessary.")
          << body;
    }
  }
  // A refused page got no socket; a real one still joins.
  auto a = agent();
  auto v = paired(*a);
  EXPECT_TRUE(relayProc->process().running());
}

TEST_F(RelayWs, AViewerThatStopsReadingIsDroppedNotBuffered) {
  start();
  auto a = agent();
  ws::Client::Options noRead;
  noRead.autoRead = false;
  auto v = paired(*a, noRead);
  // Far more than the relay's per-socket queue (64 MiB) and the kernel's buffers together.
  std::string piece = relay::randomBytes(1024 * 1024);
  bool left = false;
  for (int i = 0; i < 400 && !left; ++i) {
    a->sendBinary(piece, 30s);
    auto r = a->read(0ms);
    left = r.status == ws::ReadStatus::message && r.message.data == R"({"type":"viewer_left"})";
  }
  if (!left) {
    EXPECT_EQ(readJson(*a, 30s), (json{{"type", "viewer_left"}}));
  }
  // More pieces go out after the agent heard of the leave, then its `idle`.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->sendBinary(piece, 30s));
  ASSERT_TRUE(a->sendText(R"({"type":"idle"})"));
  // The agent stays online and serves the next viewer, who gets none of the pieces meant for the first.
  auto w = paired(*a);
  ASSERT_TRUE(a->sendBinary("next"));
  EXPECT_EQ(readRaw(*w, true, 30s), "next");
}

TEST_F(RelayWs, HelloRefusals) {
  start();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"bad access key", [](json& h) { h["accessKey"] = std::string(64, '0'); }, "Chave de acesso inválida."},
      {"unknown org key", [](json& h) { h["org"] = "not-an-org-key-123"; }, "Chave da organização inválida."},
      {"short id", [](json& h) { h["id"] = "1234"; }, "ID inválido: use 12 dígitos."},
      {"short device key", [](json& h) { h["deviceKey"] = "short"; }, "Chave do dispositivo curta demais (mínimo de 16 caracteres)."},
      {"no device key", [](json& h) { h.erase("deviceKey"); }, "Registro inválido."},
      {"installed not a flag", [](json& h) { h["installed"] = "yes"; }, "Registro inválido."},
      {"another company's ID", [](json& h) { h["id"] = kOtherOrg; }, "Este ID pertence a outra organização."},
  };
  for (auto& c : cases) {
    json h = hello(kOnline, deviceKey);
    c.change(h);
    auto a = connectWs(relayProc->url() + "/agent");
    ASSERT_TRUE(a->sendText(h.dump()));
    EXPECT_EQ(readJson(*a), (json{{"type", "error"}, {"error", c.error}})) << c.what;
    EXPECT_EQ(readClose(*a), 1000) << c.what;
  }
  // The first registration binds the ID to its device key.
  auto first = agent();
  auto twin = connectWs(relayProc->url() + "/agent");
  ASSERT_TRUE(twin->sendText(hello(kOnline, deviceKey).dump()));
  EXPECT_EQ(readJson(*twin), (json{{"type", "error"}, {"error", "Este ID já está online."}}));
  first.reset();
  for (int i = 0; i < 100 && machine(kOnline)["online"] == true; ++i) std::this_thread::sleep_for(50ms);
  auto impostor = connectWs(relayProc->url() + "/agent");
  ASSERT_TRUE(impostor->sendText(hello(kOnline, relay::randomHex(16)).dump()));
  EXPECT_EQ(readJson(*impostor), (json{{"type", "error"}, {"error", "Chave do dispositivo incorreta para este ID."}}));
  // A new ID joins the organisation that its key names.
  auto fresh = agent("666666666666");
  EXPECT_EQ(machine("666666666666")["online"], true);
}

TEST_F(RelayWs, RecordHoldsExactlyWhatWasForwarded) {
  std::string record = dir.file("record.jsonl");
  start({"--record", record});
  auto a = agent();
  auto v = paired(*a);
  std::string pake = R"({"type":"pake","sid":"c2lk","pub":"cHVi"})";
  ASSERT_TRUE(a->sendText(pake));
  EXPECT_EQ(readRaw(*v, false), pake);
  std::string sealed = relay::randomBytes(300);
  ASSERT_TRUE(v->sendBinary(sealed));
  EXPECT_TRUE(sameBytes(readRaw(*a, true), sealed));
  ASSERT_TRUE(v->sendText(R"({"type":"chat"})"));  // ignored: not forwarded, not recorded
  ASSERT_TRUE(a->sendBinary("frame"));
  EXPECT_EQ(readRaw(*v, true), "frame");

  std::ifstream in(record);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  auto expect = [&](const json& l, const char* direction, const char* kind, const std::string& data) {
    EXPECT_EQ(l["id"], kOnline);
    EXPECT_EQ(l["dir"], direction);
    EXPECT_EQ(l["kind"], kind);
    EXPECT_EQ(l["size"], data.size());
    EXPECT_EQ(l["data"], base64::encode(data));
  };
  expect(lines[0], "a2v", "text", pake);
  expect(lines[1], "v2a", "binary", sealed);
  expect(lines[2], "a2v", "binary", "frame");
}

}  // namespace

namespace {

TEST(RelayWsClient, ParsesWebSocketUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/remote/viewer", true, "127.0.0.1", "8080", "/remote/viewer"},
      {"ws://localhost/x?y=1", true, "localhost", "80", "/x?y=1"},
      {"ws://127.0.0.1:9", true, "127.0.0.1", "9", "/"},
      {"ws://h:1?q", true, "h", "1", "/?q"},
      {"wss://127.0.0.1:443/x", false, "", "", ""},
      {"http://127.0.0.1/x", false, "", "", ""},
      {"ws://:80/x", false, "", "", ""},
      {"ws://h:/x", false, "", "", ""},
      {"ws://h:65536/x", false, "", "", ""},
      {"ws://h:8a/x", false, "", "", ""},
  };
  for (auto& c : cases) {
    auto u = ws::parseUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(RelayWsClient, ConnectFailsWithAReasonInsteadOfHanging) {
  // A port that nothing listens on: bind one, note it, close it.
  int port;
  {
    auto probe = std::make_unique<relaytest::Relay>(std::vector<std::string>{});
    port = probe->port();
  }
  ws::Client c;
  auto err = c.connect("ws://127.0.0.1:" + std::to_string(port) + "/remote/viewer", std::chrono::seconds(5));
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().find("connect"), std::string::npos) << err.error();
  EXPECT_FALSE(c.sendText("x"));
  EXPECT_EQ(c.read(std::chrono::seconds(5)).status, ws::ReadStatus::closed);
  EXPECT_FALSE(c.isOpen());
}

}  // namespace
