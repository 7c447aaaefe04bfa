#pragma once
// The app window: the console in a browser window of its own (application mode, set size), else the
// default browser. Which browsers exist is the platform's part (platform::appWindowBrowsers); trying them
// in order and falling back is the same everywhere.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace launcher {
class WindowOpening;
}

// Opens `url` (the launch page's, see launcher::LaunchPage) in an application window (a browser of
// appWindowBrowsers() with --app), else with the default handler. Silent: nothing is logged. Through
// `opening` the caller learns that no window could be opened, and tells it when a page has called.
void openWindow(const std::shared_ptr<launcher::WindowOpening>& opening, const std::string& url);
// The same, with no one to tell.
void openWindow(const std::string& url);

namespace launcher {

// The page that the app window opens first: a small HTML file that the user alone can read and that sends
// the browser on to the launch address. The launch address holds the local key, and every user of the
// machine can read the command line of every process (on Linux, /proc/PID/cmdline): so the browser is
// started on this file, and neither the key nor anything that leads to it appears in its arguments or
// its environment. The console still reads the key from the address's "#k=" once it has been forwarded.
//
// The file goes by remove() – as soon as a page has called with the key, which shows that the forwarding
// is done – or with the object.
class LaunchPage {
 public:
  // Null when no private file could be made (then no window is opened), or when the address holds a
  // character that a launch address never does.
  static std::shared_ptr<LaunchPage> create(const std::string& launchAddress);
  ~LaunchPage();
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;

  // The file: URL to start the browser on.
  const std::string& url() const { return url_; }
  // Removes the file; safe from any thread and more than once (a file that could not go yet is tried
  // again).
  void remove();

 private:
  LaunchPage() = default;
  std::mutex mu_;
  std::optional<platform::PrivateFile> file_;
  std::string url_;
};

// The arguments every application-window browser gets, in this order.
std::vector<std::string> appWindowArgs(const std::string& url);

// Start a program (a browser with its arguments; the default handler with the address); false when it
// could not be started. `ended` as for platform::startProcess.
using StartFn = std::function<bool(const std::string& program, const std::vector<std::string>& args,
                                   platform::ProcessEnded ended)>;
using OpenFn = std::function<bool(const std::string& url, platform::ProcessEnded ended)>;

// The app window on its way: the first browser that will start, else the default handler. A browser that
// ends with a failure before any page has called did not open the window (Chromium run by root without
// its sandbox switch refuses and exits at once, say): the next one is tried. Ending with status 0 is no
// failure: a browser that is already running takes the address over and the new process ends at once.
// When nothing is left to try, `failed` is called once with the reasons, for the caller to tell the
// technician; nothing here logs or waits.
class WindowOpening : public std::enable_shared_from_this<WindowOpening> {
 public:
  using FailedFn = std::function<void(const std::string& why)>;
  static std::shared_ptr<WindowOpening> create(FailedFn failed);

  // Tries the browsers in order, then the fallback. Once per object.
  void open(const std::string& url, std::vector<std::string> browsers, StartFn start, OpenFn fallback);
  // A page of ours has called: the window is there (or the address was opened by hand), whatever the
  // browser does from now on. Programs are still started as open() says; none is told to have failed.
  void shown();

 private:
  explicit WindowOpening(FailedFn failed) : failed_(std::move(failed)) {}
  void next();
  void ended(const std::string& what, int status);

  std::mutex mu_;
  FailedFn failed_;
  std::string url_;
  std::vector<std::string> browsers_;
  StartFn start_;
  OpenFn fallback_;
  std::size_t index_ = 0;       // the next browser to try
  bool fallbackTried_ = false;
  bool shown_ = false;          // a page of ours has called
  bool settled_ = false;        // opened, handed over, or given up
  std::vector<std::string> reasons_;
};

// Tries `browsers`, then `fallback`, as WindowOpening does, with no one to tell of a failure.
void openWindowWith(const std::string& url, const std::vector<std::string>& browsers, const StartFn& start,
                    const OpenFn& fallback);

// Where Windows keeps Edge: the base folders named by ProgramFiles(x86), ProgramFiles and LocalAppData,
// in that order, each joined with Microsoft\Edge\Application\msedge.exe. An empty or unset variable is
// skipped; two variables naming one folder give the same candidate twice. Only candidates for which
// `exists` holds are returned.
std::vector<std::string> edgeCandidates(const std::function<std::string(const char* name)>& env,
                                        const std::function<bool(const std::string& path)>& exists);

// The forwarding page's HTML: a script replaces it by the launch address at once (so it stays out of the
// window's history), a refresh does the same without scripts, and a link is left for anything else.
// The address must already be free of characters that HTML or a script string would treat specially.
std::string launchPageHtml(const std::string& launchAddress);

// The file: URL of an absolute path, a POSIX one (separator '/') or a Windows one (separator '\':
// "C:\Users\..." or "\\server\share\..."). Each byte outside the unreserved characters and the
// separators is percent-escaped (UTF-8 bytes one by one), as browsers read it back.
std::string fileUrl(const std::string& path, char separator);

// Joins path elements with "\" and cleans the result the Windows way: "/" becomes "\", repeated
// separators and "." elements go, ".." removes the element before it (never the drive or share).
std::string joinWindowsPath(const std::vector<std::string>& elements);

}  // namespace launcher
