#pragma once
// Helpers of the Windows half of the platform layer. The host speaks UTF-8 everywhere; Windows speaks
// UTF-16 through its wide ("W") functions, so every text crosses here on its way in or out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// UTF-8 to UTF-16. nullopt for invalid UTF-8 and for a zero character, which a Windows string could not
// carry (it would end the text early, so a path or an argument would silently change).
std::optional<std::wstring> widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// One argument quoted so that the usual Windows parsing (CommandLineToArgvW, the C runtime's argv) gives
// back exactly `arg`: quotes only when needed, backslashes doubled only before a quote.
std::wstring quoteArgument(std::wstring_view arg);

// The command line for CreateProcessW: the program in quotes (argv[0] has no escapes; a path cannot hold
// a quote), then each argument quoted as above, separated by single spaces. nullopt when the program
// holds a quote.
std::optional<std::wstring> commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// The program to start: a name with a path part as it is (".exe" added when it has no extension and the
// name alone does not exist), a bare name looked up in the absolute folders of PATH, in order, then in the
// system folder, with ".exe" added when it has no extension. Never the working directory or the host's
// own folder, which a bare name would reach through CreateProcess's own search. nullopt when nothing is
// found.
std::optional<std::wstring> findProgram(std::wstring_view program);

}  // namespace platform::win
