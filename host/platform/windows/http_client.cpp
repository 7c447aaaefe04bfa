// Windows HTTPS client: WinHTTP in asynchronous mode, with one session for the whole process.
//
// The session holds WinHTTP's pool of connections, so calls to the same server reuse them, and it takes
// the system's proxy settings and trusted certificates. A call runs its steps (send the request, receive
// the head, read the body piece by piece) on the caller's thread, and after starting each step waits for
// its completion callback, the call's deadline or its cancellation, whichever comes first. The caller
// never blocks inside WinHTTP, so the time limit covers the whole exchange exactly and a cancel ends the
// call at once: the caller closes the request handle, which aborts the step in flight and drops its
// connection, and returns.
//
// WinHTTP may still call back for a closed handle until it reports the handle closed. Everything those
// callbacks touch, including the buffers WinHTTP reads from and writes into, therefore lives in a `Call`
// that the handle keeps a reference to until then.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "platform/platform.h"
#include "platform/windows/win.h"
#include "textutil.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadChunk = 64 * 1024;
// WinHTTP's own time limits stay a little behind the call's deadline, which this file enforces itself;
// they only keep WinHTTP's shorter defaults (30 s to wait for a reply) from ending a longer call early.
constexpr std::chrono::milliseconds kWinHttpSlack{2000};

struct Call {
  std::mutex mu;
  std::condition_variable cv;
  // The step in flight.
  bool stepDone = false;
  DWORD stepError = 0;
  DWORD stepBytes = 0;
  bool cancelled = false;
  // What WinHTTP reads from or writes into while a step runs.
  std::string requestBody;
  std::vector<char> readBuf = std::vector<char>(kReadChunk);
};

// The request handle's reference to its call. WinHTTP passes it to every callback as the handle's context;
// the last callback, the one that reports the handle closed, drops it.
struct HandleRef {
  std::shared_ptr<Call> call;
};

void finishStep(Call& call, DWORD error, DWORD bytes) {
  {
    std::lock_guard lock(call.mu);
    call.stepDone = true;
    call.stepError = error;
    call.stepBytes = bytes;
  }
  call.cv.notify_all();
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<HandleRef*>(context);
  if (!ref) return;  // the connection handle, or the request before its context was set
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      finishStep(*ref->call, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      finishStep(*ref->call, 0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      finishStep(*ref->call, 0, info ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      finishStep(*ref->call, result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;
      break;
    default:
      break;
  }
}

// The process's one session; null when WinHTTP cannot be opened (then every call fails to connect).
HINTERNET session() {
  static HINTERNET s = [] {
    std::wstring agent = L"tessary-tech/" + win::widen(settings::appVersion).value_or(L"");
    // The system's proxy settings, automatic detection included (Windows 8.1 and later); older systems
    // know only the configured default proxy.
    HINTERNET h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h)
      h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h) return static_cast<HINTERNET>(nullptr);
    // TLS 1.2 and 1.3 only; systems that do not know 1.3 get 1.2 alone (older Windows would otherwise
    // default to TLS 1.0).
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    if (WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      WinHttpCloseHandle(h);
      return static_cast<HINTERNET>(nullptr);
    }
    return h;
  }();
  return s;
}

// A header field whose text could end its line is refused rather than sent: the values come from other
// peers (the bearer token is the relay's), and a line break would smuggle headers in.
bool validHeader(const HttpHeader& h) {
  if (!textutil::isToken(h.name)) return false;
  return std::none_of(h.value.begin(), h.value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Methods whose requests carry a body by convention: sent with "Content-Length: 0" when empty, so that
// servers waiting for a length do not hang.
bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as written
};

std::optional<Target> parseUrl(const std::string& url) {
  // Spaces and control characters are not part of any URL; WinHTTP would send some of them as they are.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7f;
      }))
    return std::nullopt;
  auto wide = win::widen(url);
  if (!wide || wide->empty()) return std::nullopt;
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  if (parts.dwHostNameLength == 0) return std::nullopt;
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment stays with the client.
  if (auto hash = t.path.find(L'#'); hash != std::wstring::npos) t.path.erase(hash);
  if (t.path.empty() || t.path[0] != L'/') t.path.insert(0, 1, L'/');
  return t;
}

HttpError failureBeforeHead(DWORD error) {
  switch (error) {
    // Wine reports a reply that does not come in time under either code.
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_TIMEOUT:
      return HttpError::Timeout;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpError::BadUrl;
    default:
      return HttpError::Connect;
  }
}

std::optional<std::wstring> queryHeader(HINTERNET req, DWORD what) {
  DWORD size = 0;
  DWORD index = 0;
  WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  index = 0;
  if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &index))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

DWORD millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + kWinHttpSlack;
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 1, INT_MAX));
}

// Closes handles on every path; the request first, so that its connection goes back to the pool (or is
// dropped when the exchange did not finish).
struct Handles {
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  void closeRequest() {
    if (request) WinHttpCloseHandle(request);
    request = nullptr;
  }
  ~Handles() {
    closeRequest();
    if (connect) WinHttpCloseHandle(connect);
  }
};

enum class StepEnd { Done, Failed, Deadline, Cancelled };

// Starts one step through `start` (a WinHTTP call that returns FALSE when it fails at once) and waits for
// the step to end. After a failed step no other one starts, so a late callback of it changes nothing.
template <typename Start>
StepEnd runStep(Call& call, Clock::time_point deadline, Start start, DWORD& error, DWORD& bytes) {
  {
    std::lock_guard lock(call.mu);
    if (call.cancelled) return StepEnd::Cancelled;
    call.stepDone = false;
    call.stepError = 0;
    call.stepBytes = 0;
  }
  // Not under the lock: WinHTTP may complete the step inside the call, on this thread.
  if (!start()) {
    error = GetLastError();
    return StepEnd::Failed;
  }
  std::unique_lock lock(call.mu);
  call.cv.wait_until(lock, deadline, [&] { return call.stepDone || call.cancelled; });
  if (call.stepDone) {
    error = call.stepError;
    bytes = call.stepBytes;
    return error == 0 ? StepEnd::Done : StepEnd::Failed;
  }
  return call.cancelled ? StepEnd::Cancelled : StepEnd::Deadline;
}

}  // namespace

HttpResult httpSend(const HttpRequest& request) {
  const auto deadline = Clock::now() + request.timeout;

  auto target = parseUrl(request.url);
  bool headersValid = std::all_of(request.headers.begin(), request.headers.end(), validHeader);
  auto method = win::widen(request.method);
  if (!target || !headersValid || !textutil::isToken(request.method) || !method) {
    return std::unexpected(HttpError::BadUrl);
  }
  if (request.cancel && request.cancel->cancelled()) {
    return std::unexpected(HttpError::Cancelled);
  }
  HINTERNET s = session();
  if (!s) {
    return std::unexpected(HttpError::Connect);
  }

  std::wstring headerBlock;
  for (const auto& h : request.headers) {
    auto line = win::widen(h.name + ": " + h.value);
    if (!line) {
      return std::unexpected(HttpError::BadUrl);
    }
    headerBlock += *line + L"\r\n";
  }
  const bool isHead = request.method == "HEAD";
  const bool withBody = !isHead && (request.body.has_value() || methodExpectsBody(request.method));
  // WinHTTP announces a length only for a body that has bytes (and for an empty POST or PUT); an empty
  // body of any other method says so too.
  if (withBody && request.body.value_or("").empty()) headerBlock += L"Content-Length: 0\r\n";

  auto call = std::make_shared<Call>();
  if (withBody) call->requestBody = request.body.value_or("");
  if (call->requestBody.size() > 0xffffffffu) {
    return std::unexpected(HttpError::BadUrl);
  }

  Handles h;
  h.connect = WinHttpConnect(s, target->host.c_str(), target->port, 0);
  if (!h.connect) {
    return std::unexpected(failureBeforeHead(GetLastError()));
  }
  h.request = WinHttpOpenRequest(h.connect, method->c_str(), target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!h.request) {
    return std::unexpected(failureBeforeHead(GetLastError()));
  }
  auto* ref = new HandleRef{call};
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete ref;  // the handle never carried it, so no callback will drop it
    return std::unexpected(HttpError::Connect);
  }

  // No cookie store of WinHTTP's own: what the relay sets must not ride along on later calls behind the
  // caller's back. Redirects only when asked for.
  DWORD features = WINHTTP_DISABLE_COOKIES | (request.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  int limit = static_cast<int>(millisecondsUntil(deadline));
  WinHttpSetTimeouts(h.request, limit, limit, limit, limit);
  // Wine's WinHTTP leaves the receive limit above out while it waits for the head; this one it applies.
  DWORD responseLimit = static_cast<DWORD>(limit);
  WinHttpSetOption(h.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit, sizeof responseLimit);
  if (!headerBlock.empty() &&
      !WinHttpAddRequestHeaders(h.request, headerBlock.c_str(), static_cast<DWORD>(headerBlock.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return std::unexpected(HttpError::BadUrl);
  }

  // The callback may run after this scope has been left (see Cancel::unsubscribe), so it owns the call.
  CancelSubscription sub(request.cancel, [call] {
    {
      std::lock_guard lock(call->mu);
      call->cancelled = true;
    }
    call->cv.notify_all();
  });

  DWORD error = 0, bytes = 0;
  auto beforeHead = [&](StepEnd end) {
    if (end == StepEnd::Cancelled) return HttpError::Cancelled;
    if (end == StepEnd::Deadline) return HttpError::Timeout;
    return failureBeforeHead(error);
  };

  DWORD bodyLength = static_cast<DWORD>(call->requestBody.size());
  void* bodyData = bodyLength ? call->requestBody.data() : WINHTTP_NO_REQUEST_DATA;
  StepEnd end = runStep(
      *call, deadline,
      [&] {
        return WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, bodyLength, bodyLength,
                                  context);
      },
      error, bytes);
  DWORD status = 0;
  // An interim reply (103 Early Hints and the like) is followed by the real one on the same connection;
  // WinHTTP passes some of them on as if they were final.
  for (int interim = 0; end == StepEnd::Done; ++interim) {
    end = runStep(*call, deadline, [&] { return WinHttpReceiveResponse(h.request, nullptr); }, error, bytes);
    if (end != StepEnd::Done) break;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(HttpError::Connect);
    }
    if (status < 100 || status >= 200 || status == 101) break;
    if (interim == 8) {
      return std::unexpected(HttpError::Connect);
    }
  }
  if (end != StepEnd::Done) return std::unexpected(beforeHead(end));
  // A reply without a status line (HTTP/0.9) is what any server that does not speak HTTP looks like.
  if (auto version = queryHeader(h.request, WINHTTP_QUERY_VERSION); !version || *version == L"HTTP/0.9") {
    return std::unexpected(HttpError::Connect);
  }
  HttpReply result;
  result.status = static_cast<int>(status);
  if (request.onProgress) request.onProgress(0);
  if (auto type = queryHeader(h.request, WINHTTP_QUERY_CONTENT_TYPE)) result.contentType = win::narrow(*type);

  // The declared length tells a body that the server ended early from a whole one; a chunked body
  // carries its own end, which WinHTTP checks.
  std::optional<unsigned long long> declared;
  if (!queryHeader(h.request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
    if (auto len = queryHeader(h.request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        declared = std::stoull(win::narrow(*len));
      } catch (...) {
      }
    }
  }
  const bool noBodyExpected = isHead || status == 204 || status == 304 || (status >= 100 && status < 200);

  bool complete = false;
  for (;;) {
    // First ask how much has arrived, then read no more than that: a read for more than is there may
    // wait for the rest on this thread, past the deadline and a cancel (Wine's WinHTTP does).
    end = runStep(*call, deadline, [&] { return WinHttpQueryDataAvailable(h.request, nullptr); }, error, bytes);
    if (end != StepEnd::Done) break;  // time limit, cancel or a broken connection: keep what arrived
    // One byte past the limit, to tell a body of exactly maxBody bytes from a longer one.
    size_t want = std::min<size_t>(kReadChunk, request.maxBody + 1 - std::min(result.body.size(), request.maxBody));
    if (bytes > 0) want = std::min<size_t>(want, bytes);
    end = runStep(
        *call, deadline,
        [&] { return WinHttpReadData(h.request, call->readBuf.data(), static_cast<DWORD>(want), nullptr); },
        error, bytes);
    if (end != StepEnd::Done) break;
    if (bytes == 0) {
      complete = noBodyExpected || !declared || *declared == result.body.size();
      break;
    }
    size_t room = request.maxBody - result.body.size();
    result.body.append(call->readBuf.data(), std::min<size_t>(bytes, room));
    if (request.onProgress) request.onProgress(result.body.size());
    if (bytes > room) break;  // cut at maxBody
  }
  result.bodyComplete = complete;
  return result;
}

}  // namespace platform
