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

// Opens `url` (the launch page's, see launcher::LaunchPage) in an application window (a browser of
// appWindowBrowsers() with --app), else with the default handler. Silent: the caller learns nothing of
// the outcome.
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

using StartFn = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
using OpenFn = std::function<bool(const std::string& url)>;

// Starts the first browser that will start, else hands `url` to `fallback`. Returns nothing: failures are
// silent by design, and nothing is waited for.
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
