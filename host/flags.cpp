#include "flags.h"

#include <algorithm>

namespace flags {

bool parseSwitch(std::string_view t, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), t) != std::end(yes)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(no), std::end(no), t) != std::end(no)) {
    out = false;
    return true;
  }
  return false;
}

void Set::text(std::string name, std::string* target, std::string placeholder, std::string help) {
  Option o;
  o.name = std::move(name);
  o.text = target;
  o.placeholder = std::move(placeholder);
  o.help = std::move(help);
  o.defaultText = "\"" + *target + "\"";
  options_.push_back(std::move(o));
}

void Set::toggle(std::string name, bool* target, std::string help) {
  Option o;
  o.name = std::move(name);
  o.isSwitch = true;
  o.toggle = target;
  o.help = std::move(help);
  o.defaultText = *target ? "true" : "false";
  options_.push_back(std::move(o));
}

bool Set::Parsed::gave(std::string_view name) const {
  return std::find(given.begin(), given.end(), name) != given.end();
}

const Set::Option* Set::find(std::string_view name) const {
  for (auto& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::expected<Set::Parsed, std::string> Set::parse(const std::vector<std::string>& args) {
  Parsed r;
  size_t i = 0;
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, "-" alone included
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options and is itself consumed
      ++i;
      break;
    }
    ++i;
    std::string_view name(arg);
    name.remove_prefix(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("sintaxe de opção inválida: " + arg);

    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Option* o = find(name);
    if (!o) {
      if (name == "h" || name == "help") {
        r.help = true;
        return r;
      }
      return fail("opção não definida: -" + std::string(name));
    }
    r.given.push_back(o->name);
    if (o->isSwitch) {
      if (!hasValue) {
        *o->toggle = true;
      } else if (!parseSwitch(value, *o->toggle)) {
        return fail("valor inválido \"" + std::string(value) + "\" para a opção -" + o->name +
                    ": use true ou false");
      }
      continue;
    }
    if (!hasValue) {
      // The next argument is the value even when it begins with a dash.
      if (i >= args.size()) return fail("falta o valor da opção: -" + o->name);
      value = args[i++];
    }
    *o->text = std::string(value);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Set::summary() const {
  std::string s = "Uso: " + program_ + " [opções]\n";
  for (auto& o : options_) {
    s += "  -" + o.name;
    if (!o.isSwitch) s += " " + o.placeholder;
    s += "\n        " + o.help + " (padrão " + o.defaultText + ")\n";
  }
  return s;
}

}  // namespace flags
