// --demo: the demo organisation, its printed sign-in details, and the simulated agents the relay starts
// and stops.
#include <signal.h>

#include <map>
#include <regex>

#include "peer_settings.h"
#include "relay_fixture.h"

namespace {

using namespace relaytest;

TEST(RelayDemo, PrintedDetailsSignInAndTheAgentsComeOnline) {
#ifndef TESSARY_AGENT_SIM_BIN
  GTEST_SKIP() << "tessary-agent-sim is not built";
#else
  Relay relay({"--demo"});
  std::string out = relay.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((bruno@\S+)  senha (\S+))"))) << out;
  std::string token = signInSkipping(relay.port(), m[1], m[2]);
  ASSERT_FALSE(token.empty());

  // The enrolled technician's secret is printed too, and works.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((ana@\S+)  senha (\S+)  — autenticador já configurado, segredo ([A-Z2-7]+))")))
      << out;
  EXPECT_FALSE(signInWithCode(relay.port(), m[1], m[2], m[3]).empty());

  // Every online machine printed with its password is online in the list.
  std::vector<std::string> printed;
  const std::regex machineLine(R"((\d{3}) (\d{3}) (\d{3}) (\d{3})  senha (\d{8}))");
  for (std::sregex_iterator it(out.begin(), out.end(), machineLine), end; it != end; ++it)
    printed.push_back((*it)[1].str() + (*it)[2].str() + (*it)[3].str() + (*it)[4].str());
  ASSERT_GE(printed.size(), 3u) << out;

  // Each says what it shows; the lines after them point at where to try the monitor switch and the
  // Windows shortcuts.
  const std::regex described(R"(\d{3} \d{3} \d{3} \d{3}  senha \d{8}  (\S.*?) +(Windows|macOS|Linux), (\d) (monitor|monitores)\n)");
  std::map<std::string, std::string> shows;
  for (std::sregex_iterator it(out.begin(), out.end(), described), end; it != end; ++it)
    shows[(*it)[1]] = (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str();
  EXPECT_EQ(shows.size(), printed.size()) << out;
  EXPECT_EQ(shows["Financeiro 01"], "Windows 2 monitores") << out;
  EXPECT_EQ(shows["Recepção"], "Windows 1 monitor") << out;
  EXPECT_EQ(shows["Notebook Marina"], "macOS 1 monitor") << out;
  EXPECT_NE(out.find("\n  Troca de monitor: Financeiro 01.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Atalhos do Windows (menu Teclas): Recepção e Financeiro 01.\n"), std::string::npos) << out;
  json list;
  for (int i = 0; i < 100; ++i) {
    list = call(relay.port(), "GET", "/remote/api/devices", {}, token).body;
    int online = 0;
    for (auto& d : list) online += d["online"] == true;
    if (online == static_cast<int>(printed.size())) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(list.size(), 12u);
  for (auto& id : printed) {
    bool found = false;
    for (auto& d : list) found = found || (d["id"] == id && d["online"] == true);
    EXPECT_TRUE(found) << id << " is not online: " << list.dump();
  }

  // A viewer that joins hears the simulated agent open the key exchange.
  auto v = connectWs(relay.url() + "/viewer");
  ASSERT_TRUE(v->sendText(json{{"type", "join"}, {"id", printed[0]}, {"accessKey", peer_settings::accessKey}, {"token", token}}.dump()));
  EXPECT_EQ(readJson(*v), (json{{"type", "joined"}}));
  json pake = readJson(*v);
  EXPECT_EQ(pake["type"], "pake");
  EXPECT_TRUE(pake["sid"].is_string() && pake["pub"].is_string()) << pake.dump();

  // The agents end with the relay.
  auto line = relay.process().waitForLine("computadores simulados iniciados", 10s);
  ASSERT_TRUE(line);
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(processo (\d+))")));
  int agentPid = std::stoi(m[1]);
  EXPECT_EQ(kill(agentPid, 0), 0);
  kill(relay.process().pid(), SIGTERM);
  EXPECT_EQ(relay.process().wait(15s), 0);
  EXPECT_EQ(kill(agentPid, 0), -1) << "the simulated agents outlived the relay";
#endif
}

TEST(RelayDemo, WithoutTheSimulatorItStillSeedsAndSaysWhy) {
  // A copy of the relay alone in a folder: no tessary-agent-sim beside it.
  testsupport::TempDir dir;
  std::string copy = dir.file("tessary-devrelay");
  auto [status, out] = testsupport::run("cp", {TESSARY_DEVRELAY_BIN, copy});
  ASSERT_EQ(status, 0) << out;
  testsupport::Process relay(copy, {"--demo", "--port", "0"});
  auto line = relay.waitForLine("RELAY ws://", 20s);
  ASSERT_TRUE(line) << relay.output();
  std::string text = relay.output();
  EXPECT_NE(text.find("Computadores simulados: nenhum foi iniciado (" + dir.path() + "/tessary-agent-sim não existe)"),
            std::string::npos)
      << text;
}

}  // namespace
