// The simulator's command line, read by the host's option parser: what it runs, and the message for what
// it refuses.
#include <gtest/gtest.h>

#include "agent/config.h"

namespace {

const std::string kRelay = "ws://127.0.0.1:9/remote";

TEST(AgentCommandLine, ReadsOneAgentAndItsMisbehaviour) {
  auto r = agent::parseCommandLine({"--relay=" + kRelay, "-id", "123456789012", "--inflight", "2", "-misbehave",
                                    "drop=3, tamper", "-not-installed", "-caps", "chat,file"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->config.agents.size(), 1u);
  const auto& a = r->config.agents[0];
  EXPECT_EQ(a.inflight, 2);
  EXPECT_EQ(a.width, 1280) << "an option not given keeps the agent's default";
  EXPECT_EQ(a.misbehave.dropAfter, 3u);
  EXPECT_EQ(a.misbehave.tamper, 0u);
  EXPECT_FALSE(a.misbehave.reorder);
  EXPECT_FALSE(a.installed);
  EXPECT_EQ(a.caps, (std::vector<std::string>{"chat", "file"}));
  EXPECT_EQ(a.password.size(), 8u) << "a random password when none is given";
  EXPECT_EQ(a.name, "PC-SIM-9012");
  EXPECT_FALSE(r->config.controlPort);
}

TEST(AgentCommandLine, RefusesWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-relay", kRelay, "-width", "800"}, "-width é uma opção de agente e pede -id"},
      {{"-relay", kRelay, "-id", "123456789012", "-width", "wide"},
       "-width: use um número inteiro de 0 a 1000000000, não \"wide\""},
      {{"-relay", kRelay, "-id", "123456789012", "-width", "8"}, "agente 123456789012: a tela tem de 16 a 8192 pixels de cada lado"},
      {{"-relay", kRelay, "-id", "1234"}, "agente 1234: o ID do computador tem 12 dígitos"},
      {{"-relay", kRelay, "-id", "123456789012", "-misbehave", "explode"},
       "misbehave: \"explode\" desconhecido (bad-confirm, accept-any-tag, not-jpeg, nameless-download, tamper[=N], "
       "reorder[=N], drop[=N], monitors[=N], bidi-names, second-begin, declare-size[=N], bad-entries, many-entries[=N], "
       "chat-flood[=N], big-clipboard[=N])"},
      {{"-relay", kRelay, "-id", "123456789012", "-control", "70000"}, "-control: use um número inteiro de 0 a 65535, não \"70000\""},
      {{"-relay", "http://127.0.0.1:9/remote", "-id", "123456789012"}, "o URL do relay começa com ws:// (veio http://127.0.0.1:9/remote)"},
      {{"-id", "123456789012"}, "falta o relay: use -relay ws://127.0.0.1:PORTA/remote ou um arquivo -config"},
      {{"-relay", kRelay}, "nenhum agente: use -id ou um arquivo -config com \"agents\""},
      {{"-relay", kRelay, "-id", "123456789012", "extra"}, "argumento inesperado: extra"},
      {{"-sandbox"}, "falta o valor da opção: -sandbox"},
      {{"--nope=1"}, "opção não definida: -nope"},
  };
  for (const auto& c : cases) {
    auto r = agent::parseCommandLine(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(AgentCommandLine, HelpIsAskedFor) {
  auto r = agent::parseCommandLine({"-help"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->help);
  EXPECT_NE(agent::usage().find("  -misbehave lista\n"), std::string::npos) << agent::usage();
}

}  // namespace
