#include "launcher.h"

#include "platform/platform.h"
#include "startup.h"
#include "textutil.h"

namespace launcher {

namespace {

// What a launch address is made of: "http://", an IP address (IPv6 in brackets), ":", a port, "/#k=" and
// hexadecimal digits. Nothing of it needs escaping in HTML or in a script's string.
bool plainAddress(const std::string& address) {
  if (!address.starts_with("http://")) return false;
  for (unsigned char c : address) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '/' ||
              c == '.' || c == '#' || c == '=' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string launchPageHtml(const std::string& a) {
  return "<!doctype html>\n"
         "<html lang=\"pt-BR\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>Tessary</title>\n"
         "<script>location.replace(\"" + a + "\");</script>\n"
         "<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + a + "\"></noscript>\n"
         "</head>\n"
         "<body><p><a href=\"" + a + "\">Abrir o Tessary</a></p></body>\n"
         "</html>\n";
}

std::string fileUrl(const std::string& path, char separator) {
  std::string p = path;
  std::string out = "file://";
  if (separator == '\\') {
    for (auto& c : p)
      if (c == '\\') c = '/';
    if (p.starts_with("//")) p.erase(0, 2);  // \\server\share\... -> file://server/share/...
    else out += '/';                         // C:\... -> file:///C:/...
  }
  for (unsigned char c : p) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/' || (separator == '\\' && c == ':');
    if (keep) out += static_cast<char>(c);
    else textutil::appendPercentEscape(out, c);
  }
  return out;
}

std::shared_ptr<LaunchPage> LaunchPage::create(const std::string& launchAddress) {
  if (!plainAddress(launchAddress)) return nullptr;
  auto tag = startup::randomHex(8);
  if (!tag) return nullptr;
  std::string name = "tessary-" + *tag + ".html";
  auto file = platform::writePrivateFile(name, launchPageHtml(launchAddress));
  if (!file) return nullptr;
  std::shared_ptr<LaunchPage> page(new LaunchPage());
  page->url_ = fileUrl(file->path, platform::pathSeparator());
  page->file_ = std::move(*file);
  return page;
}

LaunchPage::~LaunchPage() { remove(); }

void LaunchPage::remove() {
  std::lock_guard lock(mu_);
  // A file that a browser still holds open on Windows stays until the next call (at the latest, the
  // host's end).
  if (file_ && platform::removePrivateFile(*file_)) file_.reset();
}

std::vector<std::string> appWindowArgs(const std::string& url) {
  // Application mode (no tabs, no address bar), the console's own size, and no first-run pages in the
  // way of a browser that was never opened before.
  return {"--app=" + url, "--window-size=1060,700", "--no-first-run"};
}

std::shared_ptr<WindowOpening> WindowOpening::create(FailedFn failed) {
  return std::shared_ptr<WindowOpening>(new WindowOpening(std::move(failed)));
}

void WindowOpening::open(const std::string& url, std::vector<std::string> browsers, StartFn start,
                         OpenFn fallback) {
  {
    // Set once, before anything is started; read without the lock from then on.
    std::lock_guard lock(mu_);
    url_ = url;
    browsers_ = std::move(browsers);
    start_ = std::move(start);
    fallback_ = std::move(fallback);
  }
  next();
}

void WindowOpening::shown() {
  std::lock_guard lock(mu_);
  shown_ = true;
}

// Starts the next program there is, and returns once one has started (how it ends decides what follows)
// or nothing is left. Never holds the lock while a program starts: a program that ends at once may call
// ended() before its start has returned.
void WindowOpening::next() {
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  while (!settled_) {
    if (index_ < browsers_.size()) {
      std::string browser = browsers_[index_++];
      lock.unlock();
      bool started = start_(browser, appWindowArgs(url_), [self, browser](int status) { self->ended(browser, status); });
      if (started) return;
      lock.lock();
      reasons_.push_back(browser + " não pôde ser iniciado");
      continue;
    }
    if (!fallbackTried_) {
      fallbackTried_ = true;
      lock.unlock();
      // The default browser shows the console in an ordinary window or tab, without the set size.
      bool started = fallback_(url_, [self](int status) { self->ended("o navegador padrão", status); });
      if (started) return;
      lock.lock();
      reasons_.push_back(browsers_.empty() ? "nenhum navegador encontrado" : "nenhum navegador padrão");
      continue;
    }
    settled_ = true;
    if (shown_) return;  // a page of ours is there all the same (opened by hand)
    std::string why;
    for (const auto& r : reasons_) why += (why.empty() ? "" : "; ") + r;
    lock.unlock();
    if (failed_) failed_(why);
    return;
  }
}

void WindowOpening::ended(const std::string& what, int status) {
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    if (status == 0 || shown_) {
      settled_ = true;
      return;
    }
    reasons_.push_back(what + (status < 0 ? " terminou por um sinal" : " terminou com status " + std::to_string(status)));
  }
  next();
}

void openWindowWith(const std::string& url, const std::vector<std::string>& browsers, const StartFn& start,
                    const OpenFn& fallback) {
  WindowOpening::create({})->open(url, browsers, start, fallback);
}

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// The drive ("C:") or share ("\\server\share") that starts a Windows path; empty when there is none.
size_t volumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t host = 2;
    while (host < p.size() && !isSep(p[host])) ++host;
    if (host + 1 >= p.size() || isSep(p[host + 1])) return 0;  // no share after the server
    size_t share = host + 1;
    while (share < p.size() && !isSep(p[share])) ++share;
    return share;
  }
  return 0;
}

std::string cleanWindowsPath(const std::string& path) {
  size_t volLen = volumeLength(path);
  std::string out = path.substr(0, volLen);
  for (auto& c : out)
    if (c == '/') c = '\\';
  std::string rest = path.substr(volLen);
  bool rooted = !rest.empty() && isSep(rest[0]);

  std::vector<std::string> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string e = rest.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..")
        elems.pop_back();
      else if (!rooted)
        elems.push_back(e);  // a relative path may climb above its start; a rooted one stops at the root
      continue;
    }
    elems.push_back(std::move(e));
  }

  if (rooted) out += '\\';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out += elems[k];
  }
  return out.empty() ? std::string(1, '.') : out;
}

}  // namespace

std::string joinWindowsPath(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += e;
  }
  return joined.empty() ? std::string() : cleanWindowsPath(joined);
}

std::vector<std::string> edgeCandidates(const std::function<std::string(const char* name)>& env,
                                        const std::function<bool(const std::string& path)>& exists) {
  // Machine-wide 32-bit and 64-bit installations first, then a per-user one.
  std::vector<std::string> out;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::string base = env(var);
    if (base.empty()) continue;
    std::string candidate = joinWindowsPath({base, "Microsoft", "Edge", "Application", "msedge.exe"});
    if (exists(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace launcher

void openWindow(const std::shared_ptr<launcher::WindowOpening>& opening, const std::string& url) {
  opening->open(url, platform::appWindowBrowsers(), platform::startProcess, platform::openWithDefaultHandler);
}

void openWindow(const std::string& url) { openWindow(launcher::WindowOpening::create({}), url); }
