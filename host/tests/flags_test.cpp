#include "flags.h"

#include <gtest/gtest.h>

namespace {

struct Values {
  std::string relay = "wss://default/remote";
  std::string listen = "127.0.0.1:0";
  bool noBrowser = false;
  bool printUrl = false;
};

flags::Set makeSet(Values& v) {
  flags::Set s("tessary-tech");
  s.text("relay", &v.relay, "url", "servidor wss://");
  s.text("listen", &v.listen, "endereço", "endereço local");
  s.toggle("no-browser", &v.noBrowser, "não abrir a janela (testes)");
  s.toggle("print-url", &v.printUrl, "mostrar o endereço da janela (testes)");
  return s;
}

enum class Outcome { Ok, Help, Error };

struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string relay, listen;
  bool noBrowser, printUrl;
  std::vector<std::string> rest;
  std::string error;  // for Error
};

TEST(Flags, ParsesOneOrTwoDashesAndValuesAfterAnEqualsSignOrApart) {
  const std::string R = "wss://default/remote", L = "127.0.0.1:0";
  const std::vector<Case> cases = {
      {{}, Outcome::Ok, R, L, false, false, {}, ""},
      {{"-relay", "wss://a"}, Outcome::Ok, "wss://a", L, false, false, {}, ""},
      {{"-relay=wss://a"}, Outcome::Ok, "wss://a", L, false, false, {}, ""},
      {{"--relay", "wss://a"}, Outcome::Ok, "wss://a", L, false, false, {}, ""},
      {{"--relay=wss://a=b"}, Outcome::Ok, "wss://a=b", L, false, false, {}, ""},
      {{"-relay="}, Outcome::Ok, "", L, false, false, {}, ""},
      // The value of a text option is the next argument, even when it looks like an option.
      {{"-relay", "-no-browser"}, Outcome::Ok, "-no-browser", L, false, false, {}, ""},
      {{"-relay", "wss://a", "-relay", "wss://b"}, Outcome::Ok, "wss://b", L, false, false, {}, ""},
      {{"-no-browser", "--print-url"}, Outcome::Ok, R, L, true, true, {}, ""},
      {{"-no-browser=true", "-print-url=false"}, Outcome::Ok, R, L, true, false, {}, ""},
      {{"-no-browser=1", "-print-url=T"}, Outcome::Ok, R, L, true, true, {}, ""},
      {{"-no-browser=TRUE", "-print-url=True"}, Outcome::Ok, R, L, true, true, {}, ""},
      {{"-no-browser", "-no-browser=0"}, Outcome::Ok, R, L, false, false, {}, ""},
      {{"-no-browser=f", "-print-url=FALSE"}, Outcome::Ok, R, L, false, false, {}, ""},
      // A switch never takes the next argument: "false" here is the first non-option.
      {{"-no-browser", "false", "-print-url"}, Outcome::Ok, R, L, true, false, {"false", "-print-url"}, ""},
      {{"x", "-no-browser"}, Outcome::Ok, R, L, false, false, {"x", "-no-browser"}, ""},
      {{"-", "-no-browser"}, Outcome::Ok, R, L, false, false, {"-", "-no-browser"}, ""},
      {{"--", "-no-browser"}, Outcome::Ok, R, L, false, false, {"-no-browser"}, ""},
      {{"-listen", "127.0.0.1:9", "--", "--"}, Outcome::Ok, R, "127.0.0.1:9", false, false, {"--"}, ""},
      {{"-h"}, Outcome::Help, R, L, false, false, {}, ""},
      {{"-help"}, Outcome::Help, R, L, false, false, {}, ""},
      {{"--help"}, Outcome::Help, R, L, false, false, {}, ""},
      {{"-no-browser", "-h", "-x"}, Outcome::Help, R, L, true, false, {}, ""},
      {{"-x"}, Outcome::Error, R, L, false, false, {}, "opção não definida: -x"},
      {{"--relays=wss://a"}, Outcome::Error, R, L, false, false, {}, "opção não definida: -relays"},
      {{"-Relay", "wss://a"}, Outcome::Error, R, L, false, false, {}, "opção não definida: -Relay"},
      {{"-relay"}, Outcome::Error, R, L, false, false, {}, "falta o valor da opção: -relay"},
      {{"-print-url", "-listen"}, Outcome::Error, R, L, false, true, {}, "falta o valor da opção: -listen"},
      {{"-no-browser=yes"}, Outcome::Error, R, L, false, false, {},
       "valor inválido \"yes\" para a opção -no-browser: use true ou false"},
      {{"-no-browser="}, Outcome::Error, R, L, false, false, {},
       "valor inválido \"\" para a opção -no-browser: use true ou false"},
      {{"---relay", "x"}, Outcome::Error, R, L, false, false, {}, "sintaxe de opção inválida: ---relay"},
      {{"-=x"}, Outcome::Error, R, L, false, false, {}, "sintaxe de opção inválida: -=x"},
  };
  for (auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Values v;
    auto set = makeSet(v);
    auto r = set.parse(c.args);
    EXPECT_EQ(!r ? Outcome::Error : r->help ? Outcome::Help : Outcome::Ok, c.outcome);
    EXPECT_EQ(v.relay, c.relay);
    EXPECT_EQ(v.listen, c.listen);
    EXPECT_EQ(v.noBrowser, c.noBrowser);
    EXPECT_EQ(v.printUrl, c.printUrl);
    if (c.outcome == Outcome::Ok) {
      EXPECT_EQ(r->rest, c.rest);
    }
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(Flags, TellsWhichOptionsAppeared) {
  Values v;
  auto set = makeSet(v);
  auto r = set.parse({"-relay", "wss://a", "--no-browser", "-relay=wss://b", "rest"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->given, (std::vector<std::string>{"relay", "no-browser", "relay"}));
  EXPECT_TRUE(r->gave("no-browser"));
  EXPECT_FALSE(r->gave("listen"));
  EXPECT_EQ(r->rest, std::vector<std::string>{"rest"});
}

TEST(Flags, SummaryListsEveryOptionWithHelpAndDefault) {
  Values v;
  auto set = makeSet(v);
  EXPECT_EQ(set.summary(),
            "Uso: tessary-tech [opções]\n"
            "  -relay url\n"
            "        servidor wss:// (padrão \"wss://default/remote\")\n"
            "  -listen endereço\n"
            "        endereço local (padrão \"127.0.0.1:0\")\n"
            "  -no-browser\n"
            "        não abrir a janela (testes) (padrão false)\n"
            "  -print-url\n"
            "        mostrar o endereço da janela (testes) (padrão false)\n");
}

}  // namespace
