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

// The demo's common questions, in the three languages of the pages: each of the panel's three actions
// comes up, and the questions that no action answers get their own advice rather than the general line.
TEST(RelayAssistant, TheDemosQuestionsInThreeLanguages) {
  struct Case {
    const char* question;
    const char* tag;
    const char* says;  // a part of the answer that only its topic has
  };
  const Case cases[] = {
      // Portuguese
      {"Qual atalho abre o Gerenciador de Tarefas?", "[task-manager]", "Ctrl+Shift+Esc"},
      {"Preciso bloquear a tela do computador", "", "Windows+L"},
      {"A tela do cliente ficou preta", "[graphics-reset]", "driver de vídeo"},
      {"O texto ficou enorme no navegador", "[reset-zoom]", "zoom"},
      // English
      {"Which keyboard shortcut opens Task Manager?", "[task-manager]", "Ctrl+Shift+Esc"},
      {"How do I lock the screen?", "", "Windows+L"},
      {"The screen keeps flickering", "[graphics-reset]", "driver de vídeo"},
      {"The screen went black after the update", "[graphics-reset]", "driver de vídeo"},
      {"Excel is frozen and not responding", "[task-manager]", "Finalizar tarefa"},
      {"The text is huge in the browser", "[reset-zoom]", "zoom"},
      {"The computer is very slow today", "[task-manager]", "lentidão"},
      {"The printer won't print", "", "impressora"},
      {"I forgot my password", "", "Caps Lock"},
      // Spanish
      {"¿Qué atajo abre el Administrador de tareas?", "[task-manager]", "Ctrl+Shift+Esc"},
      {"Necesito bloquear la pantalla del ordenador", "", "Windows+L"},
      {"¿Pantalla negra después de reiniciar?", "[graphics-reset]", "driver de vídeo"},
      {"La pantalla parpadea", "[graphics-reset]", "driver de vídeo"},
      {"El programa se colgó y no responde", "[task-manager]", "Finalizar tarefa"},
      {"Las letras se ven muy pequeñas en la hoja de cálculo", "[reset-zoom]", "zoom"},
      {"No tengo sonido en los auriculares", "", "som"},
      {"Olvidé la contraseña", "", "Caps Lock"},
  };
  for (auto& c : cases) {
    std::string answer = relay::assistantAnswer(std::string("Operador: ") + c.question);
    EXPECT_EQ(tagOf(answer), c.tag) << c.question << " → " << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << c.question << " → " << answer;
  }
  // English words inside others are not they: "scratch" holds no "hung", "reprint" no "print".
  EXPECT_EQ(tagOf(relay::assistantAnswer("Operador: a scratch on the case")), "");
}

TEST(RelayAssistant, FoldingIgnoresCaseAccentsAndSpacing) {
  EXPECT_EQ(relay::foldForMatching("  Não   RESPONDE\tà tela "), "nao responde a tela");
  EXPECT_EQ(relay::foldForMatching("Ação ÇÃO"), "acao cao");
  // Spanish: its letters, and its opening marks as word breaks.
  EXPECT_EQ(relay::foldForMatching("¿Qué PASÓ con la Contraseña?¡Ñandú!"), "que paso con la contrasena? nandu!");
}

}  // namespace
