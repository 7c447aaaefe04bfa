// Windows desktop integration: Edge in the machine-wide and per-user program folders, the default handler
// through rundll32, and the Yes/No message box.
#include <windows.h>

#include "launcher.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace platform {

std::vector<std::string> appWindowBrowsers() {
  return launcher::edgeCandidates([](const char* name) { return getEnv(name); },
                                  [](const std::string& path) { return fileExists(path); });
}

bool openWithDefaultHandler(const std::string& url, ProcessEnded ended) {
  // url.dll's entry opens the address with whatever Windows has registered for its scheme.
  return startProcess("rundll32", {"url.dll,FileProtocolHandler", url}, std::move(ended));
}

Answer askYesNo(const std::string& title, const std::string& text) {
  // Yes and No buttons (0x4) with the information icon (0x40).
  constexpr UINT kStyle = 0x44;
  static_assert(kStyle == (MB_YESNO | MB_ICONINFORMATION));
  // A zero character cannot travel in a Windows string: it would cut the question short.
  auto wtitle = win::widen(title);
  auto wtext = win::widen(text);
  if (!wtitle || !wtext) return Answer::Unavailable;
  int answer = MessageBoxW(nullptr, wtext->c_str(), wtitle->c_str(), kStyle);
  if (answer == IDYES) return Answer::Yes;
  if (answer == 0) return Answer::Unavailable;  // the box could not be shown
  return Answer::No;
}

}  // namespace platform
