// The command lines: the input is split at every zero byte into arguments and read by the host's option
// parser with the host's own options, by the development relay's, and once more as the relay URL check
// that start-up runs on -relay, and by the agent simulator's (which names no --config file here: the fuzzer
// must not read the machine's files). The simulator's configuration file reader takes the whole input as
// its text. None of them may fail other than with a message, and what the parser leaves unread is always
// the tail of the command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/config.h"
#include "flags.h"
#include "relay/options.h"
#include "startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    auto end = input.find('\0', start);
    args.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::string relay = "wss://relay.example/remote", listen = "127.0.0.1:0";
  bool noBrowser = false, printUrl = false;
  flags::Set set("tessary-tech");
  set.text("relay", &relay, "url", "servidor wss://");
  set.text("listen", &listen, "endereço", "endereço local");
  set.toggle("no-browser", &noBrowser, "não abrir a janela (testes)");
  set.toggle("print-url", &printUrl, "mostrar o endereço da janela (testes)");
  auto parsed = set.parse(args);
  if (parsed) {
    if (parsed->rest.size() > args.size()) std::abort();
    for (std::size_t i = 0; i < parsed->rest.size(); ++i)
      if (parsed->rest[i] != args[args.size() - parsed->rest.size() + i]) std::abort();  // not the tail
    for (const auto& name : parsed->given)
      if (name != "relay" && name != "listen" && name != "no-browser" && name != "print-url") std::abort();
    if (startup::relayAccepted(relay)) {
      auto kept = startup::trimRelay(relay);
      if (!kept.empty() && kept.back() == '/') std::abort();
    }
  } else if (parsed.error().empty()) {
    std::abort();  // a failure must say what failed
  }
  (void)set.summary();

  auto options = relay::parseOptions(args, std::string(64, 'a'), args.size() > 1 ? args[1].c_str() : nullptr);
  if (options && !options->help && options->accessKey.size() != 64) std::abort();

  bool namesFile = false;
  for (const auto& a : args) namesFile = namesFile || a.find("config") != std::string::npos;
  if (!namesFile && !args.empty()) {
    auto sim = agent::parseCommandLine(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!sim && sim.error().empty()) std::abort();
    if (sim)
      for (const auto& a : sim->config.agents)
        if (auto valid = agent::validate(a); !valid && valid.error().empty()) std::abort();
  }

  agent::SimConfig config;
  (void)agent::parseConfigText(input, config);
  for (const auto& a : config.agents) (void)agent::validate(a);
  return 0;
}
