#pragma once
// The few operating-system operations that differ between systems. Everything above this header is the
// same on every system; linux/ and windows/ each implement all of it, and the build picks one. Both
// folders name their files alike, one per section below or a run of them: system.cpp (files and
// environment, randomness, content types, listening sockets, processes), protect.cpp (protection of the
// stored token), desktop.cpp (the desktop) and http_client.cpp (the HTTPS client); besides, each has
// helpers of its own (linux/spawn.h; windows/win.h with text.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cancel.h"

namespace platform {

// ---- files and environment -------------------------------------------------------------------------

// The value of an environment variable; empty when unset.
std::string getEnv(const char* name);

// The user's configuration folder (Windows: %AppData%; Linux: $XDG_CONFIG_HOME, else ~/.config);
// empty when it cannot be determined.
std::string userConfigDir();

// The path separator of this system ('/' or '\\').
char pathSeparator();

// Creates the folder and missing parents with permission bits 0700 (where the system has them).
bool makeDirs(const std::string& path);
// Creates or truncates the file with permission bits 0600 and writes all bytes.
bool writeFile(const std::string& path, std::string_view bytes);
// Replaces the file's content in one step: writes a new file beside it (0600), flushes it to the disk and
// renames it over the old one, so that a reader or a crash sees the old content or the new, never a part.
bool replaceFile(const std::string& path, std::string_view bytes);
// Reads the whole file; nullopt when missing or unreadable.
std::optional<std::string> readFile(const std::string& path);
bool removeFile(const std::string& path);
bool fileExists(const std::string& path);

// A file that the current user alone can read, for handing a secret to a program we start without
// putting it in that program's command line (which every user may read). It lives in the user's runtime
// folder: on Linux $XDG_RUNTIME_DIR when that is a folder of the user's own that no one else may enter,
// else a folder made for it alone (0700) in the temporary folder; on Windows the user's temporary folder.
// On Linux the file has permission bits 0600; on Windows a protected access list that grants the user
// alone. `name` is the file's name, new in that folder (never an existing file, nor a link).
struct PrivateFile {
  std::string path;
  std::string folder;  // the folder made for the file alone, removed with it; empty when none was made
};
std::optional<PrivateFile> writePrivateFile(const std::string& name, std::string_view bytes);
// Removes the file, and the folder that was made for it. True when the file is gone (also when it was
// gone before); false when it is still there (on Windows, a program may hold it open).
bool removePrivateFile(const PrivateFile& file);

// ---- protection of the stored token ----------------------------------------------------------------

// Protects bytes so that only the current user can recover them (Windows: DPAPI; Linux: AES-256-GCM under
// a per-user key kept in the Secret Service keyring). nullopt when protection is not available.
std::optional<std::string> protect(std::string_view plain);
// Recovers bytes protected by protect(); nullopt for another user's blob, a damaged blob, or when the
// key cannot be reached (never a guess).
std::optional<std::string> unprotect(std::string_view blob);

// ---- randomness ------------------------------------------------------------------------------------

// Fills buf from the system's cryptographically secure source; false when the source fails.
bool secureRandom(void* buf, std::size_t n);

// ---- content types ---------------------------------------------------------------------------------

// Content types that the system registers, by extension with its leading "." (".woff2"), as registered
// (no charset added). Read once per call; callers cache.
std::vector<std::pair<std::string, std::string>> registeredContentTypes();

// ---- listening sockets -----------------------------------------------------------------------------

// Sets what a listening socket (its native handle) needs before it is bound. On POSIX systems that is
// SO_REUSEADDR, which only lets a restarted host bind its port while old connections linger in TIME_WAIT.
// On Windows the same option would let another program take over a port in use; there the socket gets
// SO_EXCLUSIVEADDRUSE instead, so that no other program can bind the port and receive the pages' calls.
// A failure is the system's error, which the caller reports as the reason it cannot listen.
std::expected<void, std::error_code> prepareListenSocket(std::uintptr_t socket);

// ---- processes -------------------------------------------------------------------------------------

// Called once when a started program has ended, on a thread of its own, with its exit status; -1 when it
// did not end by exiting (a signal ended it, or its status could not be read).
using ProcessEnded = std::function<void(int status)>;

// Starts a program with arguments and does not wait for it. The program is a path or a name looked up on
// the search path. False when it could not be started (and `ended` is never called).
bool startProcess(const std::string& program, const std::vector<std::string>& args, ProcessEnded ended = {});

// Watches for the system's requests that the process end and calls `onRequest` with each one, on a
// thread of the watch's own. On Linux they are the signals SIGTERM (kill, a service manager, `make run`
// ending), SIGINT (Ctrl+C) and SIGHUP (the terminal closed); one that was ignored when the process started
// (a program started in the background by a script, or under nohup) stays ignored. Windows sends a
// windowed program without a console no such request (logging off ends it outright, and taskkill without
// /F refuses a program without a window): there nothing is watched. Called once, early in start-up.
void watchEndRequests(std::function<void(int request)> onRequest);

// Ends the process as the request asked: for a signal, by that signal's default action, so that whoever
// started the program sees it interrupted (a shell reads status 128 + the signal). Flushes the standard
// streams first.
[[noreturn]] void endAsRequested(int request);

// ---- the desktop -----------------------------------------------------------------------------------

// Browsers that can open an application window, in the order to try them (full paths).
std::vector<std::string> appWindowBrowsers();

// Opens an address with the handler that the system registers for its scheme (the default browser for
// http/https). False when the opener could not be started; `ended` as for startProcess, with the
// opener's status.
bool openWithDefaultHandler(const std::string& url, ProcessEnded ended = {});

enum class Answer { Yes, No, Unavailable };
// A modal Yes/No question with an information icon; Unavailable when no prompt can be shown.
Answer askYesNo(const std::string& title, const std::string& text);

// ---- HTTPS client ----------------------------------------------------------------------------------

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // no body when nullopt
  std::chrono::milliseconds timeout{20000};  // the whole exchange: connect, send, head and body
  std::size_t maxBody = 4u << 20;            // the reply body is cut at this length without error
  bool followRedirects = false;
  std::shared_ptr<Cancel> cancel;  // abandons the call when raised (may be null)
  // Told how far the reply has come, on the client's own thread: 0 when a head is in, then the body's
  // length so far. For watching a call (tests); it must neither block nor call the client.
  std::function<void(std::size_t bodyBytes)> onProgress;
};

// Why a call produced no reply.
enum class HttpError {
  BadUrl,     // the request could not be built
  Connect,    // name lookup, connection or TLS failure, or another failure before the reply's head
  Timeout,    // the time limit ran out before the reply's head
  Cancelled,  // abandoned through `cancel` before the reply's head
};

// A reply; its body may be cut by maxBody or by the time limit.
struct HttpReply {
  int status = 0;
  std::string contentType;  // first Content-Type value of the reply; empty when none
  std::string body;
  bool bodyComplete = false;  // false when the body was cut (limit, time limit, cancel, read failure)
};

using HttpResult = std::expected<HttpReply, HttpError>;

// One shared client for the whole process: calls from any thread run concurrently and share one pool of
// connections. Blocks until the call ends.
HttpResult httpSend(const HttpRequest& request);

}  // namespace platform
