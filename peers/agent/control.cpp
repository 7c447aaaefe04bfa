#include "agent/control.h"

#include <sodium.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/digest.h"

namespace agent {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

std::pair<int, std::string> reply(int status, const nlohmann::ordered_json& body) { return {status, body.dump()}; }
std::pair<int, std::string> error(int status, const std::string& msg) {
  return reply(status, nlohmann::ordered_json{{"error", msg}});
}

// Returns the first match, without percent-decoding. A missing key and a key without a value both
// give an empty string. For "since=5&agent=7", the key "agent" gives "7".
std::string queryValue(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    auto amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    // Without "=", `eq` is npos and substr(0, eq) is the whole pair, so a bare "since" still
    // matches its key.
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

}  // namespace

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, with i = 37 wrapping from 262 to 6. The content
// depends only on the position, so a receiver can work out the expected bytes from the size.
std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

// One connection with one request. The pending handlers hold the shared pointer that keeps it
// alive, so it must be owned by a shared_ptr before start() is called. When the last handler ends,
// the object goes and its socket closes. Stream, buffer, parser and response are members because
// the asynchronous calls use them after start() has returned.
struct ControlServer::Session : std::enable_shared_from_this<ControlServer::Session> {
  Session(tcp::socket s, ControlServer& server) : stream(std::move(s)), owner(server) {}
  void start() {
    // Raises Beast's default limit for request bodies. Base64 takes 4 characters for 3 bytes, so a
    // "send" can carry just under 48 MiB as data; its "size" form reaches 64 MiB.
    parser.body_limit(64u << 20);
    // Set once, so the 30 seconds cover reading the request and writing the answer together.
    stream.expires_after(std::chrono::seconds(30));
    http::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A failed or timed-out read gets no answer; leaving the handler releases the session.
      if (ec) return;
      auto& req = self->parser.get();
      auto [status, body] = self->owner.handle(std::string(req.method_string()), std::string(req.target()), req.body());
      self->res.result(static_cast<http::status>(status));
      self->res.set(http::field::content_type, "application/json; charset=utf-8");
      self->res.set(http::field::cache_control, "no-store");
      self->res.keep_alive(false);
      self->res.body() = body + "\n";
      // Must follow the body, since it derives Content-Length from it.
      self->res.prepare_payload();
      http::async_write(self->stream, self->res, [self](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    });
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  http::response<http::string_body> res;
  ControlServer& owner;
};

// Only stores its arguments; no port is opened until listen(). The computers are used by pointer
// on each request and have to outlive the server.
ControlServer::ControlServer(asio::io_context& io, std::map<std::string, Computer*> computers, Recorder& recorder)
    : io_(io), acceptor_(io), computers_(std::move(computers)), recorder_(recorder) {}

// Each step runs only if the one before succeeded, so the first error is the one returned. Port 0
// lets the system choose, and the result is the port really bound. Connections are served once the
// io_context runs.
Result<int> ControlServer::listen(int port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  // Must come before bind(), so that a restart can take a port whose old connections are still
  // winding down.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  accept();
  return acceptor_.local_endpoint().port();
}

// Keeps one accept pending and queues the next after each connection. An error, such as the
// acceptor being closed, ends the chain. The handler holds a plain `this`, so the server must
// outlive it.
void ControlServer::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Session>(std::move(s), *this)->start();
    accept();
  });
}

// Maps a request to a status and a JSON text. 404 is an unknown path, agent or command, 405 a
// method other than POST on a command, 400 bad arguments, and 409 a well-formed request that the
// computer or its sandbox turned down.
std::pair<int, std::string> ControlServer::handle(const std::string& method, const std::string& target,
                                                  const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  if (method == "GET" && path == "/agents") {
    auto list = nlohmann::ordered_json::array();
    for (auto& [id, c] : computers_) list.push_back(c->state());
    return reply(200, list);
  }
  if (method == "GET" && path == "/events") {
    std::uint64_t since = 0;
    try {
      // An absent "since" leaves 0. stoull throws on text without leading digits and on overflow,
      // which becomes the 400 below.
      std::string s = queryValue(query, "since");
      if (!s.empty()) since = std::stoull(s);
    } catch (...) {
      return error(400, "since must be a number");
    }
    return reply(200, nlohmann::ordered_json{{"next", recorder_.next()},
                                             {"events", recorder_.since(since, queryValue(query, "agent"))}});
  }
  const std::string prefix = "/agents/";
  if (path.rfind(prefix, 0) != 0) return error(404, "no such endpoint");
  // "/agents/123456789012/chat" leaves "123456789012/chat", cut at the first slash into ID and
  // command. A further slash stays in the command, which then matches nothing.
  std::string rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return error(404, "no such endpoint");
  std::string id = rest.substr(0, slash), cmd = rest.substr(slash + 1);
  auto it = computers_.find(id);
  if (it == computers_.end()) return error(404, "no agent " + id);
  if (method != "POST") return error(405, "use POST");
  Computer& c = *it->second;
  // An empty body counts as an empty object, so commands without arguments, such as "stop", need
  // none.
  Json args = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return error(400, "the body must be a JSON object");
  auto textArg = [&]() -> std::optional<std::string> {
    if (!args.contains("text") || !args["text"].is_string()) return std::nullopt;
    return args["text"].get<std::string>();
  };
  // Starts as success, so a branch that doesn't assign it, like "file", ends in the 200 reply.
  Status done;
  nlohmann::ordered_json ok{{"ok", true}};
  if (cmd == "chat" || cmd == "clipboard") {
    auto t = textArg();
    if (!t) return error(400, "text missing");
    done = cmd == "chat" ? c.chat(*t) : c.clipboard(*t);
  } else if (cmd == "stop") {
    done = c.stopSharing();
  } else if (cmd == "screen") {
    done = c.changeScreen(args);
  } else if (cmd == "renew") {
    done = c.renewPassword();
  } else if (cmd == "drop") {
    done = c.dropConnection();
  } else if (cmd == "hold") {
    // False only for a value of the wrong type. An absent key leaves the optional empty, which
    // holdTransfers() can tell apart from an explicit false.
    auto flag = [&](const char* key, std::optional<bool>& out) {
      if (!args.contains(key)) return true;
      if (!args[key].is_boolean()) return false;
      out = args[key].get<bool>();
      return true;
    };
    // Negative numbers and fractions are refused; an absent key keeps the 0 set below.
    auto number = [&](const char* key, std::size_t& out) {
      if (!args.contains(key)) return true;
      if (!args[key].is_number_unsigned()) return false;
      out = args[key].get<std::size_t>();
      return true;
    };
    std::optional<bool> acks, download;
    std::size_t release = 0, pieces = 0;
    if (!flag("acks", acks) || !flag("download", download)) return error(400, "acks and download are true or false");
    if (!number("release", release) || !number("pieces", pieces)) return error(400, "release and pieces are counts");
    done = c.holdTransfers(acks, release, download, pieces);
  } else if (cmd == "file") {
    // Makes a file in the agent's sandbox without going through a session. The answer carries its
    // path and digest, so a test can compare what arrives after a transfer.
    if (!args.contains("path") || !args["path"].is_string()) return error(400, "path missing");
    if (!args.contains("size") || !args["size"].is_number_unsigned()) return error(400, "size missing");
    auto size = args["size"].get<std::uint64_t>();
    if (size > (1ull << 30)) return error(400, "size too large (at most 1 GiB)");
    auto made = c.sandbox().makeFile(args["path"].get<std::string>(), size);
    if (!made) return error(409, made.error());
    ok["path"] = made->path.string();
    ok["size"] = size;
    ok["sha256"] = made->sha256;
  } else if (cmd == "send") {
    if (!args.contains("kind") || !args["kind"].is_number_integer()) return error(400, "kind missing");
    int kind = args["kind"].get<int>();
    if (kind < 0 || kind > 255) return error(400, "kind is one byte");
    std::string payload;
    // "data" wins over "size". With neither, the payload is empty, which is still sent.
    if (args.contains("data")) {
      auto d = args["data"].is_string() ? base64::decode(args["data"].get<std::string>()) : std::nullopt;
      if (!d) return error(400, "data must be base64");
      payload = std::move(*d);
    } else if (args.contains("size") && args["size"].is_number_unsigned()) {
      auto n = args["size"].get<std::uint64_t>();
      if (n > (64u << 20)) return error(400, "size too large");
      payload = patternBytes(static_cast<std::size_t>(n));
    }
    // Digest and size have to be taken before the payload is moved into sendRaw() below.
    ok["sha256"] = secure::sha256Hex(payload);
    ok["size"] = payload.size();
    done = c.sendRaw(static_cast<std::uint8_t>(kind), std::move(payload));
  } else {
    return error(404, "unknown command " + cmd);
  }
  if (!done) return error(409, done.error());
  return reply(200, ok);
}

}  // namespace agent
