#include "relay/assistant.h"

#include <array>
#include <vector>

namespace relay {

namespace {

struct Topic {
  // Folded words or phrases, any one of which picks the topic. They match whole words ("som" is not in
  // "somente"); a trailing '*' lets the last word go on ("travad*" takes "travado" and "travada").
  std::vector<std::string_view> keywords;
  std::string_view answer;
  // When not empty, the question must also hold one of these: "texto" alone says nothing, "texto
  // grande" does.
  std::vector<std::string_view> with = {};
};

// Checked in order: the first topic with a keyword in the question answers it. The topics that a
// shortcut can fix come first, so that "a tela pisca e o programa trava" still gets a tag. Slowness ends
// with the Task Manager's tag too: looking at what uses the machine is where its answer starts. The
// keywords are the demo's common questions in the three languages of the pages (Portuguese, English and
// Spanish, folded); the answers are Portuguese, as the product's texts are.
const std::array<Topic, 11>& topics() {
  static const std::array<Topic, 11> list{{
      {{"pisca*", "tremend*", "tremul*", "tela preta", "tela escura", "tela apagada", "tela ficou preta",
        "ficou preta", "ficou escura", "sem imagem", "tela branca", "driver de video", "driver grafico",
        "monitor apag*", "distorcid*", "tela listrad*", "tela baguncad*", "cores estranhas", "tela com riscos",
        // English
        "flicker*", "black screen", "blank screen", "screen went black", "screen is black", "screen turned black",
        "no picture", "no image", "display driver", "graphics driver", "video driver", "garbled", "distorted",
        // Spanish
        "parpade*", "pantalla negra", "pantalla en negro", "pantalla se puso negra", "sin imagen",
        "controlador de video", "controlador grafico", "pantalla distorsionad*", "imagen distorsionad*"},
       "Isso costuma ser o driver de vídeo travado. Reinicializar o driver costuma resolver sem perder nada do "
       "que está aberto: a tela apaga por um ou dois segundos e volta. Se voltar a acontecer, vale atualizar o "
       "driver da placa de vídeo pelo site do fabricante. [graphics-reset]"},
      // Asked for by name (its shortcut, how to open it): the shortcut is the answer.
      {{"gerenciador de tarefas", "gerenciador de tarefa", "task manager", "administrador de tareas",
        "gestor de tareas", "taskmgr"},
       "O Gerenciador de Tarefas abre com Ctrl+Shift+Esc (ou Ctrl+Alt+Del e então \"Gerenciador de Tarefas\"). "
       "Este computador fica com esse atalho para si, então use o botão abaixo para abri-lo no computador "
       "remoto. [task-manager]"},
      {{"travad*", "travou", "trava", "travando", "congel*", "nao responde", "parou de responder", "nao fecha",
        "ampulheta", "programa parado", "tela parada",
        // English
        "frozen", "freez*", "not responding", "stopped responding", "hung", "hangs", "stuck", "wont close",
        "won't close", "will not close",
        // Spanish
        "no responde", "dejo de responder", "colgad*", "se colgo", "trabad*", "no se cierra"},
       "Um programa que não responde pode ser encerrado pelo Gerenciador de Tarefas: selecione o programa na "
       "lista de processos e use \"Finalizar tarefa\". Dados não salvos nele podem se perder; se o programa "
       "travar sempre, confira se há atualização dele. [task-manager]"},
      {{"zoom", "texto*", "letra*", "fonte*", "tudo", "pagina*", "site*", "planilha*", "documento*", "janela*",
        // English
        "text", "font*", "letters", "page*", "website*", "everything", "window*", "spreadsheet*", "document*",
        // Spanish
        "fuente*", "todo", "ventana*", "hoja de calculo"},
       "Quando o texto fica grande ou pequeno demais dentro de um aplicativo, normalmente é o zoom do próprio "
       "aplicativo que mudou (Ctrl com a roda do mouse faz isso sem querer). Restaurar o zoom para 100% "
       "resolve. [reset-zoom]",
       {"grande*", "pequen*", "gigante*", "minuscul*", "enorme*", "ampliad*", "aumentou", "diminuiu", "zoom",
        // English
        "big", "bigger", "huge", "tiny", "small", "smaller", "large", "larger", "enlarged", "zoomed",
        // Spanish
        "diminut*", "aumentad*", "agrandad*", "achicad*"}},
      // Locking is a shortcut too, but not one of the panel's actions: the key menu of the window sends it.
      {{"bloquear a tela", "bloquear o computador", "bloquear o pc", "bloquear a sessao", "bloquear o windows",
        "travar a tela", "tela de bloqueio", "bloqueio de tela",
        // English
        "lock the screen", "lock screen", "lock the computer", "lock the pc", "lock windows", "lock the session",
        // Spanish
        "bloquear la pantalla", "bloquear el equipo", "bloquear el ordenador", "bloquear el computador",
        "bloquear la computadora", "bloquear la sesion", "pantalla de bloqueo"},
       "Para bloquear a tela do computador remoto com Windows, envie Windows+L pelo menu Teclas da janela da "
       "sessão (digitado aqui, o atalho ficaria com este computador). No Mac o atalho é Ctrl+Command+Q. A "
       "pessoa desbloqueia com a própria senha, e a sessão continua aberta."},
      {{"impressora*", "imprim*", "impressao",
        // English
        "printer*", "print", "printing",
        // Spanish
        "impresora*", "impresion"},
       "Para a impressora: confira se ela está ligada e conectada (cabo ou rede), abra a fila de impressão e "
       "cancele os documentos presos, e tente imprimir uma página de teste. Se continuar, reiniciar o serviço "
       "\"Spooler de impressão\" ou remover e adicionar a impressora de novo costuma resolver."},
      {{"internet", "rede", "wi-fi", "wifi", "conexao", "sem acesso", "site nao abre", "sites nao abrem", "dns",
        // English
        "network", "offline", "connection", "no connection",
        // Spanish
        "la red", "sin red", "sin conexion", "no hay conexion"},
       "Para problemas de conexão: veja se outros computadores da rede navegam, reinicie o roteador se nenhum "
       "navegar, e no computador remoto desative e ative o adaptador de rede. O comando \"ipconfig /flushdns\" "
       "ajuda quando só alguns sites não abrem."},
      {{"lento", "lenta", "lentidao", "demora*", "devagar", "pesado",
        // English
        "slow*", "sluggish", "laggy",
        // Spanish
        "lentitud", "tarda*"},
       "Para lentidão: abra o Gerenciador de Tarefas e ordene os processos por CPU, memória e disco para ver "
       "o que está pesando; feche o que não for necessário. Confira também o espaço livre no disco e se há "
       "atualizações pendentes. Reiniciar o computador depois de muitos dias ligado costuma ajudar. "
       "[task-manager]"},
      {{"som", "audio", "alto-falante*", "fone", "fones", "microfone", "sem volume",
        // English
        "sound", "speaker*", "headphone*", "headset", "microphone", "no volume",
        // Spanish
        "sonido", "altavoz", "altavoces", "auricular*", "microfono", "sin volumen"},
       "Para o som: confira o volume e o dispositivo de saída escolhido no ícone de som da barra de tarefas, "
       "se o fone ou a caixa estão bem conectados, e rode a solução de problemas de áudio do sistema."},
      {{"senha*", "bloquead*", "login", "acesso negado",
        // English
        "password*", "locked out", "log in", "sign in", "access denied",
        // Spanish
        "contrasena*", "clave", "acceso denegado", "iniciar sesion"},
       "Para senhas e bloqueios: confirme com a pessoa se o Caps Lock está desligado e qual conta está sendo "
       "usada. Senhas de contas da empresa normalmente são redefinidas pelo administrador do domínio ou do "
       "serviço em questão."},
      {{"atualiza*", "update*",
        // English
        "upgrade*",
        // Spanish
        "actualiz*"},
       "Para atualizações: abra as configurações de atualização do sistema, instale o que estiver pendente e "
       "reinicie quando pedido. Se uma atualização falhar sempre, anote o código do erro para pesquisar a "
       "solução específica."},
  }};
  return list;
}

constexpr std::string_view kGeneric =
    "Para entender melhor, descreva o que aparece na tela, desde quando acontece e o que mudou antes disso. "
    "Enquanto isso, vale conferir as atualizações pendentes, reiniciar o programa com problema e, se "
    "necessário, o computador.";

// Removes the accents of Portuguese and Spanish letters (UTF-8, two bytes each) and lower-cases the
// rest. Spanish opening marks ("¿", "¡") separate words as spaces do.
std::string fold(std::string_view in) {
  struct Map {
    std::string_view from;
    char to;
  };
  static constexpr Map maps[] = {
      {"á", 'a'}, {"à", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"ä", 'a'}, {"Á", 'a'}, {"À", 'a'}, {"Â", 'a'}, {"Ã", 'a'},
      {"é", 'e'}, {"ê", 'e'}, {"è", 'e'}, {"É", 'e'}, {"Ê", 'e'}, {"í", 'i'}, {"Í", 'i'}, {"ó", 'o'}, {"ô", 'o'},
      {"õ", 'o'}, {"ö", 'o'}, {"Ó", 'o'}, {"Ô", 'o'}, {"Õ", 'o'}, {"ú", 'u'}, {"ü", 'u'}, {"Ú", 'u'}, {"ç", 'c'},
      {"Ç", 'c'}, {"ñ", 'n'}, {"Ñ", 'n'}, {"Ü", 'u'}, {"È", 'e'}, {"ì", 'i'}, {"ò", 'o'}, {"ù", 'u'}};
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      ++i;
      continue;
    }
    if (in.substr(i, 2) == "¿" || in.substr(i, 2) == "¡") {
      space = true;
      i += 2;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    bool mapped = false;
    for (auto& m : maps) {
      if (in.substr(i, m.from.size()) == m.from) {
        out += m.to;
        i += m.from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += in[i++];
  }
  return out;
}

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c & 0x80); }

bool mentions(const std::string& folded, std::string_view keyword) {
  bool prefix = !keyword.empty() && keyword.back() == '*';
  if (prefix) keyword.remove_suffix(1);
  for (auto at = folded.find(keyword); at != std::string::npos; at = folded.find(keyword, at + 1)) {
    bool startsWord = at == 0 || !isWordChar(folded[at - 1]);
    auto end = at + keyword.size();
    bool endsWord = prefix || end == folded.size() || !isWordChar(folded[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

bool mentionsAny(const std::string& folded, const std::vector<std::string_view>& keywords) {
  for (auto k : keywords)
    if (mentions(folded, k)) return true;
  return false;
}

const Topic* topicOf(const std::string& folded) {
  for (auto& t : topics())
    if (mentionsAny(folded, t.keywords) && (t.with.empty() || mentionsAny(folded, t.with))) return &t;
  return nullptr;
}

}  // namespace

std::string foldForMatching(std::string_view text) { return fold(text); }

std::string assistantAnswer(std::string_view conversation) {
  // Split into turns; a line that starts neither prefix continues the turn before it.
  constexpr std::string_view mine = "Operador: ", theirs = "Assistente: ";
  std::vector<std::string> operatorTurns;
  bool inOperator = false;
  std::size_t pos = 0;
  while (pos <= conversation.size()) {
    auto end = conversation.find('\n', pos);
    if (end == std::string_view::npos) end = conversation.size();
    std::string_view line = conversation.substr(pos, end - pos);
    if (line.substr(0, mine.size()) == mine) {
      operatorTurns.emplace_back(line.substr(mine.size()));
      inOperator = true;
    } else if (line.substr(0, theirs.size()) == theirs) {
      inOperator = false;
    } else if (inOperator && !operatorTurns.empty()) {
      operatorTurns.back() += "\n";
      operatorTurns.back() += line;
    }
    pos = end + 1;
  }
  // Without the prefixes (another client, or a single question) the whole text is the question.
  if (operatorTurns.empty()) operatorTurns.emplace_back(conversation);

  if (auto* t = topicOf(fold(operatorTurns.back()))) return std::string(t->answer);
  return std::string(kGeneric);
}

}  // namespace relay
