// Linux desktop integration: the browsers that can open an application window, the default handler
// (xdg-open), and a Yes/No question through zenity or kdialog.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/linux/spawn.h"

namespace platform {
namespace {

// Edge first, as on Windows, then the Chromium family: every one of these understands --app,
// --window-size and --no-first-run. Names as the distributions' packages install them.
constexpr const char* kAppWindowBrowsers[] = {
    "microsoft-edge", "microsoft-edge-stable", "chromium",     "chromium-browser", "google-chrome",
    "google-chrome-stable", "brave-browser", "vivaldi", "vivaldi-stable",
};

// The full path of an executable on PATH; empty when there is none. Empty and relative PATH entries are
// skipped: what the host starts must not depend on the folder it was started from.
std::string findOnPath(const std::string& name) {
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Runs a program to its end with no input and its output discarded; its exit status, or -1 when it could
// not be started or did not exit normally.
int runAndWait(const std::string& program, const std::vector<std::string>& args) {
  // Toolkit warnings of the dialog program are no business of the host's log.
  pid_t pid = linux_spawn::spawnQuiet(program, args, false);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Answer answerFromStatus(int status) {
  // Both programs exit with 0 for the affirmative button and 1 for the other one or a closed window.
  if (status == 0) return Answer::Yes;
  if (status == 1) return Answer::No;
  return Answer::Unavailable;
}

}  // namespace

std::vector<std::string> appWindowBrowsers() {
  std::vector<std::string> found;
  for (const char* name : kAppWindowBrowsers) {
    std::string p = findOnPath(name);
    if (!p.empty()) found.push_back(std::move(p));
  }
  return found;
}

bool openWithDefaultHandler(const std::string& url, ProcessEnded ended) {
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return false;
  return startProcess(opener, {url}, std::move(ended));
}

Answer askYesNo(const std::string& title, const std::string& text) {
  // The buttons are named as the question names them ("Escolha Não ..."), whatever the system's language.
  std::string zenity = findOnPath("zenity");
  std::string kdialog = findOnPath("kdialog");
  bool kde = getEnv("XDG_CURRENT_DESKTOP").find("KDE") != std::string::npos;
  if (!kdialog.empty() && (zenity.empty() || kde)) {
    return answerFromStatus(runAndWait(kdialog, {"--title", title, "--yes-label", "Sim", "--no-label", "Não",
                                                 "--yesno", text}));
  }
  if (!zenity.empty()) {
    // --no-markup: the text carries a version from the manifest and is shown as it is.
    return answerFromStatus(runAndWait(zenity, {"--question", "--title=" + title, "--text=" + text,
                                                "--no-markup", "--ok-label=Sim", "--cancel-label=Não"}));
  }
  return Answer::Unavailable;
}

}  // namespace platform
