// tessary-tech: start-up, then the lifetime loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "build_settings.h"
#include "detached.h"
#include "flags.h"
#include "http/server.h"
#include "launcher.h"
#include "lifetime.h"
#include "log.h"
#include "platform/platform.h"
#include "routes.h"
#include "startup.h"
#include "textutil.h"
#include "update/offer.h"

namespace {

// Request tasks may still be inside a handler (a proxy call winding down) when the host ends; ending the
// process outright keeps them from running on into torn-down statics.
[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The system's requests to end (SIGTERM, Ctrl+C): until the host has something to tidy away, one ends it
// at once; from then on it raises `quit`, so that the host ends through its lifetime loop, which takes the
// forwarding page away, and then as the request asked.
struct EndRequests {
  std::mutex mu;
  App* app = nullptr;  // set once there is something to tidy away
  int request = 0;     // the first request that came; 0 for none
};

}  // namespace

int main(int argc, char** argv) {
  std::string relay = settings::defaultRelay;
  std::string listen = "127.0.0.1:0";
  bool noBrowser = false;
  bool printUrl = false;

  // The summary names the program as it was started ("Tessary.exe" on Windows).
  std::string program = argc > 0 && argv[0][0] ? argv[0] : "tessary-tech";
  if (auto cut = program.find_last_of("/\\"); cut != std::string::npos) program.erase(0, cut + 1);
  flags::Set options(program);
  options.text("relay", &relay, "url", "servidor wss://");
  options.text("listen", &listen, "endereço", "endereço local");
  options.toggle("no-browser", &noBrowser, "não abrir a janela (testes)");
  options.toggle("print-url", &printUrl, "mostrar o endereço da janela (testes)");
  std::string summary = options.summary();

  auto parsed = options.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().c_str(), summary.c_str());
    endProcess(2);
  }
  if (parsed->help) {
    std::fputs(summary.c_str(), stdout);
    endProcess(0);
  }

  if (!startup::relayAccepted(relay)) {
    hostlog::line("use wss://");
    endProcess(1);
  }

  auto* ends = new EndRequests();
  platform::watchEndRequests([ends](int request) {
    std::lock_guard lock(ends->mu);
    if (!ends->request) ends->request = request;
    if (!ends->app) platform::endAsRequested(request);
    ends->app->quit.raise();
  });

  // Whatever the reason no offer was made (no network, nothing newer, a refused manifest, a No), the host
  // goes on without a word: the technician can act on none of them at start.
  if (!noBrowser && update::offerDownload(settings::releaseName, settings::appVersion) == update::Offer::Opened)
    endProcess(0);

  // Shared with every task for the life of the process; never freed, as the process ends through _Exit.
  App* app = new App();
  app->relay = startup::trimRelay(relay);
  auto key = startup::randomHex(24);
  if (!key) {
    hostlog::line("a fonte aleatória do sistema falhou");
    endProcess(2);
  }
  app->key = *key;
  app->lastUI = app->now();
  app->token = app->tokens.load();

  auto listener = http::Listener::open(listen);
  if (!listener) {
    hostlog::line(listener.error());
    endProcess(1);
  }

  // The launch address names the listener by its address, so the pages' calls carry it as their Host.
  std::string bound = (*listener)->address();
  if (auto split = textutil::splitHostPort(bound)) app->listenHost = split->host;
  std::string url = startup::launchAddress(bound, app->key);
  if (printUrl) hostlog::line("JANELA " + url);

  // From here on a request to end goes through the lifetime loop.
  {
    std::lock_guard lock(ends->mu);
    ends->app = app;
  }

  // The browser is started on a forwarding page rather than on the launch address, which holds the key
  // and would be readable in its command line by every user of the machine. The page has done its work
  // once a page of ours calls with the key; it goes then, or when the host ends.
  std::shared_ptr<launcher::LaunchPage> launchPage;
  if (!noBrowser) launchPage = launcher::LaunchPage::create(url);
  if (launchPage) {
    // That no window could be opened is told only with -print-url: only then has the log the address to
    // open by hand.
    launcher::WindowOpening::FailedFn failed;
    if (printUrl) failed = [](const std::string& why) { hostlog::line("a janela do app não abriu: " + why); };
    auto window = launcher::WindowOpening::create(std::move(failed));
    app->onFirstUI = [launchPage, window] {
      launchPage->remove();
      window->shown();
    };
    // The window opens 300 ms after the listener, by when the serve task started below is accepting: the
    // browser's first requests are answered at once rather than queued on the open listener (which would
    // hold them, not refuse them). A host already asked to end opens none.
    startDetached([app, page = launchPage->url(), window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!app->quit.raised()) openWindow(window, page);
    });
  }

  auto* server = new http::Server(routes(*app), serverOptions(*app));
  std::promise<void> served;
  auto servedFuture = served.get_future();
  startDetached([server, l = std::move(*listener), done = std::move(served)]() mutable {
    std::string error = server->serve(std::move(l));
    if (!error.empty()) hostlog::line("servidor local: " + error);
    done.set_value();
  });

  runLifetime(*app, !noBrowser, lifetimeTimings());
  if (launchPage) launchPage->remove();
  server->close();
  // Give the close a moment to reach the connections; replies already written are in the system's hands.
  servedFuture.wait_for(std::chrono::milliseconds(500));
  int request;
  {
    std::lock_guard lock(ends->mu);
    request = ends->request;
  }
  if (request) platform::endAsRequested(request);
  endProcess(0);
}
