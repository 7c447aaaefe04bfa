// The simulated computer against the session window's catalogue of sealed messages
// (web/session/messages.js, read here as the page reads it: the JSON between its two backticks): the
// agent's own limits are the catalogue's, every message the catalogue lists for the agent is one it
// takes, and every message it seals for the viewer is one the catalogue lists, with its members in order
// and within their bounds, every listed one among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/computer.h"
#include "agent_fixture.h"
#include "agent/input_replay.h"
#include "agent/transfers.h"
#include "common/base64.h"
#include "peer_settings.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;  // members keep their order, which the catalogue fixes

// ---- The catalogue ----------------------------------------------------------------------------------

const Json& catalogue() {
  static const Json c = [] {
    std::ifstream in(fs::path(TESSARY_SOURCE_DIR) / "web" / "session" / "messages.js", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    auto from = s.find('`');
    auto to = s.rfind('`');
    if (from == std::string::npos || to == from) return Json();
    return Json::parse(s.substr(from + 1, to - from - 1), nullptr, false);
  }();
  return c;
}

std::uint64_t limit(const std::string& name) { return catalogue()["limits"][name]["value"].get<std::uint64_t>(); }
// A member of a limit other than its value: the least of a window sized to the link, its queue.
const Json& limitMember(const std::string& name, const char* member) { return catalogue()["limits"][name][member]; }

std::string keyOf(const Json& e) {
  std::string k = e["kind"].get<std::string>();
  for (const char* f : {"type", "action", "direction"})
    if (e.contains(f)) k += " " + e[f].get<std::string>();
  return k;
}

std::set<std::string> listed(const std::string& kind, const std::string& direction) {
  std::set<std::string> out;
  for (const auto& e : catalogue()["messages"])
    if (e["kind"] == kind && e["direction"] == direction) out.insert(keyOf(e));
  return out;
}

const Json* entryFor(const Json& m, const std::string& direction) {
  for (const auto& e : catalogue()["messages"])
    if (e["kind"] == "JSON" && e["direction"] == direction && m.contains("type") && e["type"] == m["type"] &&
        (!e.contains("action") || (m.contains("action") && e["action"] == m["action"])))
      return &e;
  return nullptr;
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t utf16Units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + ((c & 0xF8) == 0xF0);
  return n;
}

// What is wrong with a record against a list of fields, as the catalogue's header reads them.
void recordProblems(const Json& record, std::vector<std::string> head, const Json& fields, int width, int height,
                    const std::string& where, std::vector<std::string>& problems) {
  std::vector<std::string> expected = std::move(head), names;
  for (const auto& f : fields)
    if (!f.value("optional", false) || record.contains(f["name"].get<std::string>())) expected.push_back(f["name"]);
  for (const auto& [k, v] : record.items()) names.push_back(k);
  if (names != expected) problems.push_back(where + ": members " + Json(names).dump() + " where the catalogue has " + Json(expected).dump());
  for (const auto& f : fields) {
    std::string name = f["name"];
    if (!record.contains(name)) continue;
    const Json& v = record[name];
    std::string type = f["type"], at = where + " " + name;
    bool ok = type == "text"      ? v.is_string()
              : type == "integer" ? v.is_number_integer()
              : type == "boolean" ? v.is_boolean()
              : type == "texts"   ? v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })
              : type == "list"    ? v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); })
                                  : false;
    if (!ok) {
      problems.push_back(at + ": " + v.dump() + " is not of type " + type);
      continue;
    }
    if (f.contains("values"))
      for (const auto& e : type == "texts" ? v : Json::array({v}))
        if (std::find(f["values"].begin(), f["values"].end(), e) == f["values"].end()) problems.push_back(at + ": " + e.dump() + " is not among its values");
    auto bound = [&](const Json& b) -> double {
      if (b.is_number()) return b.get<double>();
      return b == "width - 1" ? width - 1 : b == "height - 1" ? height - 1 : NAN;
    };
    if (f.contains("min") && !(v.get<double>() >= bound(f["min"]))) problems.push_back(at + ": below its minimum");
    if (f.contains("max") && !(v.get<double>() <= bound(f["max"]))) problems.push_back(at + ": above its maximum");
    if (f.contains("limit")) {
      const Json& l = catalogue()["limits"][f["limit"].get<std::string>()];
      std::string measure = l["measure"];
      double n = measure == "codePoints" || measure == "characters" ? static_cast<double>(codePoints(v.get<std::string>()))
                 : measure == "utf16Units"                          ? static_cast<double>(utf16Units(v.get<std::string>()))
                 : measure == "magnitude"                           ? std::abs(v.get<double>())
                 : measure == "count" && v.is_array()               ? static_cast<double>(v.size())
                                                                    : v.get<double>();
      if (!(n <= l["value"].get<double>())) problems.push_back(at + ": over the limit " + f["limit"].get<std::string>());
    }
    if (type == "list")
      for (const auto& e : v) recordProblems(e, {}, f["fields"], width, height, at, problems);
  }
}

std::vector<std::string> messageProblems(const Json& m, const std::string& direction, int width, int height) {
  const Json* e = entryFor(m, direction);
  if (!e) return {m.dump() + ": not in the catalogue " + direction};
  std::vector<std::string> problems;
  std::vector<std::string> head{"type"};
  if (e->contains("action")) head.push_back("action");
  recordProblems(m, head, (*e)["fields"], width, height, keyOf(*e), problems);
  return problems;
}

// ---- One computer and its viewer -----------------------------------------------------------------------

using agent_fixture::FakeLink;
using agent_fixture::str;

agent::AgentProfile profile() {
  agent::AgentProfile s = agent_fixture::profile();
  s.monitors = 2;
  return s;
}

// A computer in a live session with a viewer played by the test.
struct Session {
  Session() : computer(io, profile(), {"key", "org"}, recorder, dir.path(), display) {
    computer.connected(link);
    computer.onText(R"({"type":"registered"})");
    computer.onText(R"({"type":"viewer","by":"ana@example.com"})");
    nlohmann::json pake;
    for (auto& t : link.texts)
      if (t["type"] == "pake") pake = t;
    auto v = secure::viewerRespond(peer_settings::cpaceDsi, "123456789012", "12345678",
                                   *base64::decode(pake["sid"].get<std::string>()), *base64::decode(pake["pub"].get<std::string>()));
    computer.onText(nlohmann::json{{"type", "pake"}, {"pub", base64::encode(str(v->pub))}, {"confirm", base64::encode(str(v->viewerTag))}}.dump());
    channel.emplace(secure::Channel::forViewer(v->keys));
  }

  void send(const Json& m) { computer.onBinary(*channel->seal(secure::kindJson, m.dump())); }
  void sendPiece(const std::string& bytes) { computer.onBinary(*channel->seal(secure::kindFile, bytes)); }

  // What the computer has recorded since the last call, by event name.
  std::vector<std::string> recorded() {
    std::vector<std::string> names;
    for (const auto& e : recorder.since(seen)) names.push_back(e["event"].get<std::string>());
    seen = recorder.next();
    return names;
  }

  // Opens everything sealed for the viewer so far: the JSON messages kept in `sealed`, the sizes of the
  // download pieces in `pieces`.
  void drain() {
    for (auto& b : link.binaries) {
      auto o = channel->open(b);
      ASSERT_TRUE(o.has_value());
      if (o->kind == secure::kindJson) sealed.push_back(Json::parse(o->data));
      if (o->kind == secure::kindFile) pieces.push_back(o->data.size());
    }
    link.binaries.clear();
  }

  boost::asio::io_context io;
  agent::Recorder recorder;
  testsupport::TempDir dir;
  std::ostringstream display;
  FakeLink link;
  agent::Computer computer;
  std::optional<secure::Channel> channel;
  std::uint64_t seen = 0;
  std::vector<Json> sealed;
  std::vector<std::size_t> pieces;
};

// ---- The tests ---------------------------------------------------------------------------------------------

TEST(AgentMessages, TheAgentKeepsToTheCataloguesLimits) {
  ASSERT_TRUE(catalogue().is_object()) << "web/session/messages.js holds no JSON between its backticks";
  agent::AgentProfile defaults;
  agent::TransferSettings settings;
  EXPECT_EQ(agent::kMaxUploadPiece, limit("filePiece"));
  EXPECT_EQ(defaults.pieceSize, limit("downloadPiece"));
  EXPECT_EQ(settings.pieceSize, limit("downloadPiece"));
  EXPECT_EQ(defaults.downloadWindow, limit("downloadWindow"));
  EXPECT_EQ(settings.downloadWindow, limit("downloadWindow"));
  EXPECT_EQ(agent::kDownloadWindowMost, limit("downloadWindow"));
  EXPECT_EQ(agent::kDownloadWindowLeast, limitMember("downloadWindow", "least").get<std::uint64_t>());
  EXPECT_EQ(agent::kDownloadQueueMs, limitMember("downloadWindow", "queueMs").get<double>());

  // At each limit the message is taken, one beyond it is not; text is counted in code points (four
  // bytes each here).
  auto repeat = [](const std::string& unit, std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const auto text = limit("textPiece"), wheel = limit("wheelDelta"), key = limit("keyCode");
  const std::pair<nlohmann::json, bool> cases[] = {
      {{{"type", "input"}, {"action", "text"}, {"text", repeat("😀", text)}}, true},
      {{{"type", "input"}, {"action", "text"}, {"text", repeat("😀", text + 1)}}, false},
      {{{"type", "input"}, {"action", "wheel"}, {"x", 0}, {"y", 0}, {"delta", -static_cast<long>(wheel)}}, true},
      {{{"type", "input"}, {"action", "hwheel"}, {"x", 0}, {"y", 0}, {"delta", wheel}}, true},
      {{{"type", "input"}, {"action", "wheel"}, {"x", 0}, {"y", 0}, {"delta", wheel + 1}}, false},
      {{{"type", "input"}, {"action", "keydown"}, {"key", repeat("K", key)}}, true},
      {{{"type", "input"}, {"action", "keyup"}, {"key", repeat("K", key + 1)}}, false},
  };
  for (const auto& [m, taken] : cases) EXPECT_EQ(agent::checkInput(m, 1920, 1080).empty(), taken) << m.dump();
}

TEST(AgentMessages, TakesEveryMessageListedForItAndSealsOnlyListedOnesForTheViewer) {
  ASSERT_TRUE(catalogue().is_object());
  Session s;
  const int width = profile().width, height = profile().height;
  ASSERT_EQ(s.computer.phase(), agent::Phase::live);
  // A file to download that takes more than the first window of unacknowledged pieces, so that acks
  // matter.
  auto made = s.computer.sandbox().makeFile(
      "Documents/grande.bin", limitMember("downloadWindow", "least").get<std::uint64_t>() + limit("downloadPiece"));
  ASSERT_TRUE(made.has_value());
  const std::string big = made->path.string();

  // Every message the catalogue lists for the agent, each well formed as the viewer sends it, in an
  // order in which each is expected; the FILE pieces are a whole piece at the limit and a small one.
  struct Step {
    Json message;  // null: a file piece of `piece` bytes
    std::size_t piece = 0;
  };
  const std::vector<Step> steps = {
      {{{"type", "ack"}}},
      {{{"type", "monitor"}, {"monitor", 1}}},
      {{{"type", "input"}, {"action", "move"}, {"x", 0}, {"y", 0}, {"key", "left"}}},
      {{{"type", "input"}, {"action", "down"}, {"x", width - 1}, {"y", height - 1}, {"key", "right"}}},
      {{{"type", "input"}, {"action", "up"}, {"x", width - 1}, {"y", height - 1}, {"key", "right"}}},
      {{{"type", "input"}, {"action", "wheel"}, {"x", 5}, {"y", 5}, {"delta", -120}}},
      {{{"type", "input"}, {"action", "hwheel"}, {"x", 5}, {"y", 5}, {"delta", 240}}},
      {{{"type", "input"}, {"action", "keydown"}, {"key", "ControlLeft"}}},
      {{{"type", "input"}, {"action", "keyup"}, {"key", "ControlLeft"}}},
      {{{"type", "input"}, {"action", "text"}, {"text", "Olá, ação 😀"}}},
      {{{"type", "file"}, {"action", "begin"}, {"name", "a.txt"}, {"size", limit("filePiece") + 3}}},
      {Json(), limit("filePiece")},
      {Json(), 3},
      {{{"type", "file"}, {"action", "end"}}},
      {{{"type", "file"}, {"action", "begin"}, {"name", "b.txt"}, {"size", 10}}},
      {{{"type", "file"}, {"action", "cancel"}}},
      {{{"type", "fs"}, {"action", "list"}, {"text", ""}}},
      {{{"type", "download"}, {"action", "get"}, {"text", big}}},
      {{{"type", "download"}, {"action", "ack"}, {"size", limit("downloadPiece")}}},
      {{{"type", "download"}, {"action", "cancel"}}},
      {{{"type", "clipboard"}, {"text", std::string(limit("clipboard"), 'c')}}},
      {{{"type", "chat"}, {"text", std::string(limit("chat"), 'h')}}},
  };
  // What the computer records when it did not take a message.
  const std::set<std::string> notTaken = {"ignored", "message", "input_ignored", "file_refused", "file_piece_refused",
                                          "file_failed", "fs_refused", "download_refused", "download_failed", "tampered"};
  std::vector<std::string> problems;
  std::set<std::string> sent;
  s.recorded();
  for (const auto& st : steps) {
    std::string what = st.message.is_null() ? "a piece of " + std::to_string(st.piece) + " bytes" : st.message.dump().substr(0, 80);
    if (st.message.is_null()) {
      s.sendPiece(std::string(st.piece, 'p'));
      sent.insert("FILE to-agent");
    } else {
      s.send(st.message);
      for (const auto& p : messageProblems(st.message, "to-agent", width, height)) problems.push_back("the test's own " + p);
      if (const Json* e = entryFor(st.message, "to-agent")) sent.insert(keyOf(*e));
    }
    auto events = s.recorded();
    if (events.empty()) problems.push_back(what + ": nothing recorded");
    for (const auto& e : events)
      if (notTaken.count(e)) problems.push_back(what + ": " + e);
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  std::set<std::string> toAgent = listed("JSON", "to-agent");
  toAgent.merge(listed("FILE", "to-agent"));
  EXPECT_EQ(sent, toAgent) << "the steps cover every message the catalogue lists for the agent";

  // Then what makes the computer answer with its errors, and what it sends by itself.
  s.sendPiece("x");                                                              // no file announced
  s.send({{"type", "fs"}, {"action", "list"}, {"text", "/etc"}});                // outside its disk
  s.send({{"type", "download"}, {"action", "get"}, {"text", "/etc/passwd"}});    // likewise
  ASSERT_TRUE(s.computer.clipboard("copiado lá").has_value());
  ASSERT_TRUE(s.computer.chat("Oi!").has_value());

  s.drain();
  problems.clear();
  std::set<std::string> got;
  for (const auto& m : s.sealed) {
    for (const auto& p : messageProblems(m, "to-viewer", width, height)) problems.push_back(p);
    if (const Json* e = entryFor(m, "to-viewer")) got.insert(keyOf(*e));
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(got, listed("JSON", "to-viewer")) << "every message the catalogue lists for the viewer came";
  ASSERT_FALSE(s.pieces.empty());
  for (auto n : s.pieces) EXPECT_LE(n, limit("downloadPiece"));
}

}  // namespace
