// tessary-devrelay: the development relay. See peers/README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "peer_settings.h"
#include "relay/accounts.h"
#include "relay/api.h"
#include "relay/demo.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/options.h"
#include "relay/recorder.h"
#include "relay/secrets.h"
#include "relay/seeding.h"
#include "relay/server.h"
#include "relay/store.h"
#include "relay/totp.h"

using namespace relay;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseOptions(args, peer_settings::accessKey, std::getenv(kDevKeyVariable));
  if (!opts) {
    std::cerr << "tessary-devrelay: " << opts.error() << "\n" << usage();
    return 2;
  }
  if (opts->help) {
    std::cout << usage();
    return 0;
  }
  if (!initCrypto()) {
    std::cerr << "tessary-devrelay: libsodium não pôde ser iniciada\n";
    return 1;
  }
  if (opts->devKey.empty()) opts->devKey = randomHex(32);
  if (!opts->totpSecret.empty()) {
    auto key = totp::base32Decode(opts->totpSecret);
    if (!key || key->empty()) {
      std::cerr << "tessary-devrelay: --totp: segredo base32 inválido\n";
      return 2;
    }
    std::cout << totp::codeAt(*key, std::time(nullptr)) << std::endl;
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);

  auto store = Store::open(opts->db);
  if (!store) {
    std::cerr << "tessary-devrelay: " << store.error() << "\n";
    return 1;
  }
  if (!opts->seed.empty()) {
    auto seed = loadSeed(opts->seed);
    if (!seed) {
      std::cerr << "tessary-devrelay: seed: " << seed.error() << "\n";
      return 1;
    }
    auto counts = applySeed(**store, *seed, false);
    if (!counts) {
      std::cerr << "tessary-devrelay: seed: " << counts.error() << "\n";
      return 1;
    }
    logLine("seed: " + std::to_string(counts->orgs) + " organizações, " + std::to_string(counts->technicians) +
            " técnicos, " + std::to_string(counts->invites) + " convites e " + std::to_string(counts->machines) +
            " computadores novos");
  }
  std::optional<Demo> demo;
  if (opts->demo) {
    demo = makeDemo(std::time(nullptr));
    auto counts = applySeed(**store, demo->seed, true);
    if (!counts) {
      std::cerr << "tessary-devrelay: demo: " << counts.error() << "\n";
      return 1;
    }
  }
  std::unique_ptr<Recorder> recorder;
  if (!opts->record.empty()) {
    auto r = Recorder::open(opts->record);
    if (!r) {
      std::cerr << "tessary-devrelay: --record: " << r.error() << "\n";
      return 1;
    }
    recorder = std::move(*r);
  }

  RelayClock clock;
  Accounts accounts(**store, Accounts::Limits{}, [&clock] { return clock.now(); });
  Hub hub(**store, accounts, opts->accessKey, recorder.get(), HubLimits{opts->drainTimeout, opts->drainWait});
  Api api(**store, accounts, hub, ApiSettings{opts->devKey, opts->devApi, opts->assistantDelay, &clock});
  SocketLimits limits;
  limits.joinTimeout = opts->joinTimeout;

  boost::asio::io_context ioc;
  boost::asio::thread_pool workers(4);
  Server server(ioc, workers, api, hub, limits);
  auto port = server.listen(opts->port);
  if (!port) {
    std::cerr << "tessary-devrelay: não foi possível escutar em " << port.error() << "\n";
    return 1;
  }
  std::string relayUrl = "ws://127.0.0.1:" + std::to_string(*port) + "/remote";

  // The agents' file and process live until the end of main, after the server has stopped.
  PrivateFile agentConfig;
  ChildProcess agents;
  std::string agentProgram = executableDir() + "/tessary-agent-sim";
  std::string agentProblem;
  if (demo) {
    if (access(agentProgram.c_str(), X_OK) != 0) {
      agentProblem = agentProgram + " não existe";
    } else if (auto written = agentConfig.write(agentConfigJson(*demo, relayUrl, opts->accessKey)); !written) {
      agentProblem = written.error();
    }
    std::cout << demoSummary(*demo, agentProblem, executableDir() + "/tessary-devrelay",
                             opts->devApi ? opts->devKey : std::string());
  } else if (opts->devApi && !std::getenv(kDevKeyVariable)) {
    logLine(std::string("API de desenvolvimento ligada, com uma chave aleatória desta execução; defina ") +
            kDevKeyVariable + " para usá-la");
  }

  server.start();
  // Scripts and tests wait for this line: the listener accepts connections from here on.
  std::cout << "RELAY " << relayUrl << std::endl;

  if (demo && agentProblem.empty()) {
    auto started = agents.start(agentProgram, {"--config", agentConfig.path()});
    if (!started)
      logLine("os computadores simulados não puderam ser iniciados: " + started.error());
    else
      logLine("computadores simulados iniciados (" + std::to_string(demo->agents.size()) + ", processo " +
              std::to_string(agents.pid()) + ")");
  }

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    logLine("encerrando");
    ioc.stop();
  });
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  agents.stop();
  workers.stop();
  workers.join();
  return 0;
}
