#pragma once
// The assistant: rule-based answers in Portuguese to common support questions, asked in Portuguese,
// English or Spanish. An answer that a keyboard shortcut can carry out ends with its action tag, which the
// session window turns into a button.
#include <string>
#include <string_view>

namespace relay {

// `conversation` is what the session window sends: its last turns, one per line, each "Operador: …" or
// "Assistente: …". The answer is about the technician's latest turn only: earlier turns have had their
// answers already.
std::string assistantAnswer(std::string_view conversation);

// Lower case without accents and with runs of white space made single, for keyword matching.
std::string foldForMatching(std::string_view text);

}  // namespace relay
