#pragma once
// The command-line parser of the host and of the development peers, in the single-dash style where every
// option may also be written with two dashes:
//   -name value   -name=value   --name value   --name=value     (text options)
//   -name         -name=true    -name=false                      (switches; also 1/0, t/f, T/F, TRUE/FALSE, True/False)
// Parsing stops at the first argument that is not an option ("-" alone is not one) or after "--"; the rest
// is left alone. A text option given last without a value is an error. "-h" and "-help" ask for the
// summary unless an option of that name exists.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

class Set {
 public:
  explicit Set(std::string program) : program_(std::move(program)) {}

  // The target must outlive the Set; it already holds the default.
  void text(std::string name, std::string* target, std::string placeholder, std::string help);
  void toggle(std::string name, bool* target, std::string help);

  struct Parsed {
    bool help = false;               // -h or -help: the caller shows summary() and ends
    std::vector<std::string> given;  // the names of the options that appeared, in order, repeats included
    std::vector<std::string> rest;   // the arguments after the options
    // Whether the option appeared (and so did not merely keep its default).
    bool gave(std::string_view name) const;
  };
  // Parses the arguments (the program name excluded). The failure is one line, without the summary.
  // Targets keep what was set before a failure.
  std::expected<Parsed, std::string> parse(const std::vector<std::string>& args);

  // Every option with its help text and its default, one per line, in the order they were defined.
  std::string summary() const;

 private:
  struct Option {
    std::string name;
    bool isSwitch = false;
    std::string* text = nullptr;
    bool* toggle = nullptr;
    std::string placeholder;
    std::string help;
    std::string defaultText;  // as shown in the summary
  };
  const Option* find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
};

// The spellings of a switch's value: 1 t T TRUE true True / 0 f F FALSE false False.
bool parseSwitch(std::string_view text, bool& out);

}  // namespace flags
