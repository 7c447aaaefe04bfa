#pragma once
// A small WebSocket client for the development peers and their tests. It connects to a ws:// URL, sends
// text and binary messages, and hands received messages to the caller one at a time with a time limit.
// One background thread runs the connection, so every call may come from any thread and none of them can
// hang: each takes a time limit.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ws {

struct Url {
  std::string host;
  std::string port;    // "80" when the URL has none
  std::string target;  // "/" when the URL has no path
};
// Parses "ws://host[:port][/path[?query]]"; nullopt for any other scheme, an empty host or a bad port.
std::optional<Url> parseUrl(std::string_view url);

struct Message {
  bool binary = false;
  std::string data;
};

enum class ReadStatus { message, timeout, closed };

struct ReadResult {
  ReadStatus status = ReadStatus::timeout;
  Message message;       // with `message`
  int closeCode = 0;     // with `closed`: the peer's close code; 0 when the connection dropped without one
  std::string closeReason;
};

class Client {
 public:
  struct Options {
    std::size_t maxMessage = 64u * 1024 * 1024;  // larger incoming messages fail the connection
    bool autoRead = true;  // false: never read from the socket (plays a peer that stops reading)
  };

  Client();
  ~Client();  // drops the connection without a close handshake
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and completes the opening handshake; the failure says what failed.
  peer::Status connect(const std::string& url, std::chrono::milliseconds timeout);
  peer::Status connect(const std::string& url, std::chrono::milliseconds timeout,
                                           const Options& options);

  // Sends one message and waits until it has been written; false when it could not be.
  bool sendText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool sendBinary(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next received message, in arrival order; `closed` once the connection has ended and every
  // message received before that has been handed out.
  ReadResult read(std::chrono::milliseconds timeout);

  // Starts the closing handshake and waits for it to finish (at most `timeout`).
  void close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  bool isOpen() const;

 private:
  bool send(bool binary, std::string_view data, std::chrono::milliseconds timeout);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ws
