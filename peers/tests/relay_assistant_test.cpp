// The assistant's rules: which questions get which action tag.
#include <gtest/gtest.h>

#include <string>

#include "relay/assistant.h"

namespace {

std::string tagOf(const std::string& answer) {
  for (const char* tag : {"[graphics-reset]", "[task-manager]", "[reset-zoom]"}) {
    std::string t = tag;
    if (answer.size() >= t.size() && answer.compare(answer.size() - t.size(), t.size(), t) == 0) return t;
  }
  return "";
}

TEST(RelayAssistant, CommonProblemsGetTheirShortcut) {
  struct Case {
    const char* question;
    const char* tag;
  };
  const Case cases[] = {
      {"A tela está piscando sem parar", "[graphics-reset]"},
      {"TELA PRETA depois de voltar da suspensão", "[graphics-reset]"},
      {"o monitor apagou e não volta a imagem", "[graphics-reset]"},
      {"O Excel travou e não responde", "[task-manager]"},
      {"programa congelado na tela de login", "[task-manager]"},
      {"O navegador parou de responder", "[task-manager]"},
      {"As letras ficaram gigantes no Word", "[reset-zoom]"},
      {"o texto está muito pequeno no navegador", "[reset-zoom]"},
      {"alguém mexeu no zoom da planilha", "[reset-zoom]"},
      {"A imagem ficou distorcida depois de trocar o monitor", "[graphics-reset]"},
      {"a página do site está ampliada, tudo enorme", "[reset-zoom]"},
      {"O computador está muito lento desde ontem", "[task-manager]"},
      {"A impressora não imprime", ""},
      // A page or a window alone says nothing about zoom.
      {"a página de login não abre", ""},
      {"Sem internet desde cedo", ""},
      {"Bom dia, tudo bem?", ""},
      // Whole words only: "somente" is not "som", "telefone" is not "fone", "destravar" is not "travar".
      {"somente o telefone funciona, quero destravar o cadastro", ""},
  };
  for (auto& c : cases) {
    std::string answer = relay::assistantAnswer(std::string("Operador: ") + c.question);
    EXPECT_EQ(tagOf(answer), c.tag) << c.question << " → " << answer;
    EXPECT_GT(answer.size(), 40u) << "an answer should help, not just tag: " << c.question;
  }
}

TEST(RelayAssistant, AnswersTheLatestQuestionOfTheConversation) {
  // What the session window sends: the last turns, oldest first, the new question last.
  std::string conversation =
      "Operador: a tela pisca\n"
      "Assistente: Isso costuma ser o driver de vídeo travado. Reinicializar o driver costuma resolver.\n"
      "Operador: resolveu, mas agora o programa de notas travou";
  EXPECT_EQ(tagOf(relay::assistantAnswer(conversation)), "[task-manager]");

  // A follow-up that names nothing known gets general advice, not the earlier tag again.
  EXPECT_EQ(tagOf(relay::assistantAnswer("Operador: a tela pisca\nAssistente: ...\nOperador: obrigado!")), "");

  // A question that spans lines belongs to its turn.
  EXPECT_EQ(tagOf(relay::assistantAnswer("Operador: o cliente disse que\nas letras ficaram grandes")), "[reset-zoom]");

  // Without the prefixes, the whole text is the question.
  EXPECT_EQ(tagOf(relay::assistantAnswer("tela preta")), "[graphics-reset]");
}

TEST(RelayAssistant, FoldingIgnoresCaseAccentsAndSpacing) {
  EXPECT_EQ(relay::foldForMatching("  Não   RESPONDE\tà tela "), "nao responde a tela");
  EXPECT_EQ(relay::foldForMatching("Ação ÇÃO"), "acao cao");
}

}  // namespace
