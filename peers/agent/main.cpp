// tessary-agent-sim: simulated remote computers for the development relay.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>

#include "agent/computer.h"
#include "agent/config.h"
#include "agent/control.h"
#include "agent/recorder.h"
#include "agent/relay_link.h"

// Exits with 2 for a command line or relay URL it can't use, 1 when the sandbox, log or control
// port fails, and 0 after help or a normal end.
int main(int argc, char** argv) {
  auto parsed = agent::parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    std::cerr << "tessary-agent-sim: " << parsed.error() << "\n\n" << agent::usage();
    return 2;
  }
  if (parsed->help) {
    std::cout << agent::usage();
    return 0;
  }
  auto& cfg = parsed->config;
  auto address = agent::agentEndpoint(cfg.relay);
  if (address.host.empty()) {
    std::cerr << "tessary-agent-sim: URL do relay ilegível: " << cfg.relay << "\n";
    return 2;
  }

  std::filesystem::path sandbox = cfg.sandbox;
  if (sandbox.empty()) {
    // An empty TMPDIR counts as unset. The user id keeps users of one machine apart: uid 1000 gets
    // /tmp/tessary-agent-sim-1000.
    const char* tmp = std::getenv("TMPDIR");
    sandbox = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("tessary-agent-sim-" + std::to_string(getuid()));
  }
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(sandbox, ec);
  if (ec) {
    std::cerr << "tessary-agent-sim: não foi possível criar a pasta " << sandbox << ": " << ec.message() << "\n";
    return 1;
  }

  agent::Recorder recorder(cfg.logFile);
  if (!recorder.ok()) {
    std::cerr << "tessary-agent-sim: não foi possível gravar o registro " << cfg.logFile << "\n";
    return 1;
  }

  boost::asio::io_context io;
  // A list, because its elements never move: byId keeps pointers to them and each RelayClient a
  // reference.
  std::list<agent::Computer> computers;
  std::map<std::string, agent::Computer*> byId;
  for (const auto& profile : cfg.agents) {
    computers.emplace_back(io, profile, agent::Registration{cfg.accessKey, cfg.org}, recorder, sandbox, std::cout);
    byId[profile.id] = &computers.back();
  }
  std::cout << "SANDBOX " << std::filesystem::absolute(sandbox).string() << std::endl;

  std::unique_ptr<agent::ControlServer> control;
  if (cfg.controlPort) {
    control = std::make_unique<agent::ControlServer>(io, byId, recorder);
    auto port = control->listen(*cfg.controlPort);
    if (!port) {
      std::cerr << "tessary-agent-sim: não foi possível escutar em 127.0.0.1:" << *cfg.controlPort << ": " << port.error()
                << "\n";
      return 1;
    }
    std::cout << "CONTROL " << *port << std::endl;
  }

  // Declared after the computers so that the clients are destroyed first; their destructor closes
  // connections, which can still call into a computer.
  std::list<agent::RelayClient> clients;
  for (auto& c : computers) {
    clients.emplace_back(io, c, address);
    clients.back().start();
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // stop() comes first, so that closing a connection schedules no new attempt.
    for (auto& c : clients) c.stop();
    io.stop();
  });
  // Runs until a signal arrives: the pending signal wait alone keeps the loop from running out of
  // work.
  io.run();
  return 0;
}
