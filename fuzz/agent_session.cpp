// A simulated computer in a live session, fed what a viewer (or a relay in between) could send: sealed
// messages of every kind opened by its channel and dispatched by type (input, files, folders, clipboard,
// chat, monitors, acknowledgements), bytes that were never sealed, and the relay's own text messages.
//
// An input is a sequence of messages, each one byte of what it is, two of its length (little-endian) and
// its bytes:
//   what % 4 == 0   a JSON text, sealed as the viewer seals it (kind 1)
//   what % 4 == 1   sealed as it is: its first byte is the kind, the rest the payload
//   what % 4 == 2   the bytes as a binary message, unsealed
//   what % 4 == 3   a text message from the relay
// Before each input the computer is brought back to a live session when the last one ended.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "agent/computer.h"
#include "common/base64.h"
#include "common/channel.h"
#include "common/cpace.h"
#include "peer_settings.h"

namespace {

using nlohmann::json;

struct NullLink : agent::Link {
  void sendText(std::string j) override { texts.push_back(std::move(j)); }
  void sendBinary(std::string) override {}
  void close() override {}
  std::vector<std::string> texts;
};

std::string bytesText(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

struct Rig {
  explicit Rig(const std::string& sandbox) : computer(io, profile(), {"key", "org"}, recorder, sandbox, display) {
    computer.connected(link);
    computer.onText(R"({"type":"registered"})");
  }

  static agent::AgentProfile profile() {
    agent::AgentProfile p;
    p.id = "123456789012";
    p.password = "12345678";
    p.name = "PC";
    p.deviceKey = "0123456789abcdef0123456789abcdef";
    p.width = 160;
    p.height = 96;
    p.monitors = 2;
    p.fps = 5;
    p.maxUpload = 1 << 20;
    p.guessLimit = 1000000;  // the fuzzer's own exchanges must never lock the password
    return p;
  }

  // Plays the viewer through the key exchange into a live session; false when the computer would not.
  bool live() {
    if (computer.phase() == agent::Phase::live && channel) return true;
    link.texts.clear();
    computer.onText(R"({"type":"viewer","by":"fuzz@example.com"})");
    std::optional<json> pake;
    for (auto& t : link.texts)
      if (auto j = json::parse(t, nullptr, false); j.is_object() && j["type"] == "pake") pake = j;
    if (!pake) return false;
    auto sid = base64::decode((*pake)["sid"].get<std::string>());
    auto pub = base64::decode((*pake)["pub"].get<std::string>());
    if (!sid || !pub) return false;
    auto v = secure::viewerRespond(peer_settings::cpaceDsi, "123456789012", "12345678", *sid, *pub);
    if (!v) return false;
    computer.onText(json{{"type", "pake"}, {"pub", base64::encode(bytesText(v->pub))},
                         {"confirm", base64::encode(bytesText(v->viewerTag))}}
                        .dump());
    channel.emplace(secure::Channel::forViewer(v->keys));
    io.restart();
    io.poll();
    return computer.phase() == agent::Phase::live;
  }

  boost::asio::io_context io;
  agent::Recorder recorder;
  std::ostringstream display;
  NullLink link;
  agent::Computer computer;
  std::optional<secure::Channel> channel;
};

Rig* rig;
std::string sandbox;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tessary-fuzz-agent-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  sandbox = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(sandbox, ec);
  });
  rig = new Rig(sandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!rig->live()) std::abort();  // a computer that no longer takes viewers
  for (std::size_t at = 0; at + 3 <= size;) {
    std::uint8_t what = data[at];
    std::size_t length = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
    at += 3;
    length = std::min(length, size - at);
    std::string bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    switch (what % 4) {
      case 0:
        if (rig->channel) rig->computer.onBinary(*rig->channel->seal(secure::kindJson, bytes));
        break;
      case 1:
        if (rig->channel && !bytes.empty()) rig->computer.onBinary(*rig->channel->seal(static_cast<std::uint8_t>(bytes[0]), bytes.substr(1)));
        break;
      case 2:
        rig->computer.onBinary(bytes);
        break;
      case 3:
        rig->computer.onText(bytes);
        break;
    }
    if (rig->computer.phase() != agent::Phase::live) rig->channel.reset();
    rig->io.restart();
    rig->io.poll();
  }
  rig->link.texts.clear();
  return 0;
}
