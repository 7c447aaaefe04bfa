#pragma once
// The loopback control port through which tests (and curious developers) watch the simulated computers
// and make them act:
//   GET  /agents                      every computer's state
//   GET  /events?since=N[&agent=ID]   recorded events from sequence number N on: {"next": …, "events": […]}
//   POST /agents/ID/chat       {"text": …}     a chat message from the person at the computer
//   POST /agents/ID/clipboard  {"text": …}     the computer's clipboard changes
//   POST /agents/ID/stop                       the person stops sharing
//   POST /agents/ID/screen     {"width", "height", "monitors", "platform", "caps"}  the screen changes
//   POST /agents/ID/renew                      a new password
//   POST /agents/ID/drop                       the network connection drops
//   POST /agents/ID/send       {"kind": K, "data": base64} or {"kind": K, "size": N}  one raw sealed
//                                              message (N bytes of a fixed pattern; its SHA-256 is returned)
//   POST /agents/ID/hold       {"acks": true|false, "release": N, "download": true|false, "pieces": M}
//                                              holds back the acknowledgements of received file pieces (or
//                                              sends the N oldest held), and a download after M more pieces
//   POST /agents/ID/file       {"path": "Downloads/big.bin", "size": N}  makes a file of N bytes in the
//                                              sandbox (at most 1 GiB); returns its full path and SHA-256
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>

#include "agent/computer.h"
#include "agent/recorder.h"

namespace agent {

// The payload of a "send" of N bytes: byte i is (i · 7 + 3) mod 256.
std::string patternBytes(std::size_t n);

class ControlServer {
 public:
  ControlServer(boost::asio::io_context& io, std::map<std::string, Computer*> computers, Recorder& recorder);
  // Listens on 127.0.0.1:port (0 picks a free one); the port it listens on.
  Result<int> listen(int port);

 private:
  struct Session;
  void accept();
  std::pair<int, std::string> handle(const std::string& method, const std::string& target, const std::string& body);
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<std::string, Computer*> computers_;
  Recorder& recorder_;
};

}  // namespace agent
