// One simulated computer driven message by message, with the viewer's side of the exchange and channel
// played by the test: the password guess limit, approval, frame and download pacing, what the frames
// show, received files, the end of a session.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/computer.h"
#include "agent_fixture.h"
#include "common/base64.h"
#include "peer_settings.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using agent_fixture::FakeLink;
using agent_fixture::str;

agent::AgentProfile profile() {
  agent::AgentProfile s = agent_fixture::profile();
  s.fps = 200;
  return s;
}

// A computer on a fake relay connection, registered and ready for viewers.
struct Rig {
  explicit Rig(agent::AgentProfile s = profile())
      : computer(io, s, {"key", "org"}, recorder, dir.path(), display) {
    computer.connected(link);
    computer.onText(R"({"type":"registered"})");
  }

  // Plays one viewer through the exchange with `password`; returns the viewer's channel on pake_ok.
  std::optional<secure::Channel> connectViewer(const std::string& password) {
    link.texts.clear();
    link.binaries.clear();
    computer.onText(R"({"type":"viewer","by":"ana@example.com"})");
    auto pakes = link.take("pake");
    if (pakes.empty()) return std::nullopt;
    auto sid = base64::decode(pakes[0]["sid"].get<std::string>());
    auto pub = base64::decode(pakes[0]["pub"].get<std::string>());
    auto v = secure::viewerRespond(peer_settings::cpaceDsi, "123456789012", password, *sid, *pub);
    EXPECT_TRUE(v.has_value());
    json answer{{"type", "pake"}, {"pub", base64::encode(str(v->pub))}, {"confirm", base64::encode(str(v->viewerTag))}};
    computer.onText(answer.dump());
    auto ok = link.take("pake_ok");
    if (ok.empty()) return std::nullopt;
    EXPECT_EQ(base64::decode(ok[0]["confirm"].get<std::string>()), str(v->expectedAgentTag));
    return secure::Channel::forViewer(v->keys);
  }

  void send(secure::Channel& ch, const json& m) { computer.onBinary(*ch.seal(secure::kindJson, m.dump())); }
  void sendBytes(secure::Channel& ch, const std::string& b) { computer.onBinary(*ch.seal(secure::kindFile, b)); }

  // Opens everything the agent has sealed since the last call.
  std::vector<secure::Opened> drain(secure::Channel& ch) {
    std::vector<secure::Opened> out;
    for (auto& b : link.binaries) {
      auto o = ch.open(b);
      EXPECT_TRUE(o.has_value()) << secure::describe(o.error());
      if (o) out.push_back(*o);
    }
    link.binaries.clear();
    return out;
  }

  static std::vector<json> jsonOf(const std::vector<secure::Opened>& msgs, const std::string& type = "") {
    std::vector<json> out;
    for (auto& m : msgs)
      if (m.kind == secure::kindJson) {
        auto j = json::parse(m.data);
        if (type.empty() || j["type"] == type) out.push_back(j);
      }
    return out;
  }

  static int count(const std::vector<secure::Opened>& msgs, std::uint8_t kind) {
    return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [&](auto& m) { return m.kind == kind; }));
  }

  // Runs the computer until `done` holds, however long a loaded machine takes to make the frames; false
  // when it never does within a minute.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs until the window of frames in flight is full, and then a while longer, in which a computer that
  // broke the window's rule would send another frame (on a busy machine it might not get to it: the
  // wait can let such a fault through, never fail a sound computer).
  bool runUntilWindowFull(int inflight) {
    if (!runUntil([&] { return computer.state()["inflight"].get<int>() >= inflight; })) return false;
    runFor(100);
    return true;
  }

  // Runs the computer for that long, whether or not it has something to do all the while.
  void runFor(int ms) {
    io.restart();
    boost::asio::steady_timer until(io, std::chrono::milliseconds(ms));
    until.async_wait([](const boost::system::error_code&) {});
    io.run_for(std::chrono::milliseconds(ms));
  }

  testsupport::TempDir dir;
  boost::asio::io_context io;
  agent::Recorder recorder;
  std::ostringstream display;
  FakeLink link;
  agent::Computer computer;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

Picture decodeJpeg(const std::string& jpeg) {
  Picture p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, bytes, jpeg.size(), &p.width, &p.height, &sub, &space) == 0) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    if (tjDecompress2(tj, bytes, jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) != 0) p = {};
  }
  tjDestroy(tj);
  EXPECT_GT(p.width, 0) << "a frame that is not a JPEG";
  return p;
}

// The leftmost column of the moving tile (the desktop's only orange), or -1.
int tileLeft(const Picture& p) {
  for (int x = 0; x < p.width; ++x)
    for (int y = 0; y < p.height; ++y) {
      auto* c = p.at(x, y);
      if (c[0] > 200 && c[1] > 130 && c[1] < 210 && c[2] < 90) return x;
    }
  return -1;
}

// The moment of the session a frame shows, read from where its tile stands. The tile crosses the
// screen at a steady speed for its first seconds; the desktop painter, drawing it at 0 s and 1 s,
// says where.
struct TileClock {
  explicit TileClock(int width, int height) {
    agent::DesktopState s;
    auto x = [&](double seconds) {
      Picture p{width, height, agent::paintDesktop(s, width, height, seconds, "00:00:00")};
      return tileLeft(p);
    };
    x0 = x(0);
    perSecond = x(1) - x0;
    while (oneWay < 60 && x(oneWay + 1) > x(oneWay)) ++oneWay;
  }
  double seconds(const std::string& jpeg) const { return (tileLeft(decodeJpeg(jpeg)) - x0) / perSecond; }
  int x0 = 0;
  double perSecond = 1;
  double oneWay = 1;  // how many whole seconds the tile keeps to one direction from the start
};

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(AgentGuesses, FiveWrongPasswordsInARowLockUntilANewPasswordIsShown) {
  auto s = profile();
  s.lockoutMs = 50;
  Rig rig(s);
  EXPECT_NE(rig.display.str().find("AGENT 123456789012 online password 12345678"), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(rig.connectViewer("00000000").has_value());
    auto refused = rig.link.take("refuse");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0]["error"].get<std::string>().find("Senha incorreta"), std::string::npos);
  }
  // Locked: the right password is refused too, and no exchange is even offered.
  EXPECT_FALSE(rig.connectViewer("12345678").has_value());
  EXPECT_TRUE(rig.link.take("pake").empty());
  ASSERT_EQ(rig.link.take("refuse").size(), 1u);
  EXPECT_NE(rig.display.str().find("locked"), std::string::npos);

  ASSERT_TRUE(rig.runUntil([&] { return rig.display.str().find("AGENT 123456789012 password ") != std::string::npos; }));
  std::string shown = rig.display.str();
  auto at = shown.find("AGENT 123456789012 password ");
  ASSERT_NE(at, std::string::npos) << shown;
  std::string fresh = shown.substr(at + 28, 8);
  EXPECT_EQ(fresh.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(fresh, "12345678");
  EXPECT_FALSE(rig.connectViewer("12345678").has_value()) << "the old password is gone";
  EXPECT_TRUE(rig.connectViewer(fresh).has_value());
}

TEST(AgentGuesses, ASuccessResetsTheCount) {
  Rig rig;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rig.connectViewer("00000000").has_value());
  EXPECT_TRUE(rig.connectViewer("12345678").has_value());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rig.connectViewer("00000000").has_value());
  EXPECT_TRUE(rig.connectViewer("12345678").has_value()) << "eight failures, but never five in a row";
  // A malformed answer is no guess at the password.
  for (int i = 0; i < 6; ++i) {
    rig.computer.onText(R"({"type":"viewer","by":"x"})");
    rig.computer.onText(R"({"type":"pake","pub":"AAAA","confirm":"AAAA"})");
  }
  EXPECT_TRUE(rig.connectViewer("12345678").has_value());
}

TEST(AgentApproval, EachModeOpensOrRefusesTheSession) {
  struct Case {
    agent::Approval mode;
    int waitMs;
    bool screen;
    bool refused;
  };
  const Case cases[] = {{agent::Approval::automatic, 0, true, false},
                        {agent::Approval::delayed, 0, false, false},
                        {agent::Approval::delayed, 300, true, false},
                        {agent::Approval::refused, 0, false, true},
                        {agent::Approval::never, 300, false, false}};
  for (const auto& c : cases) {
    auto s = profile();
    s.approval = c.mode;
    s.approvalDelayMs = 100;
    Rig rig(s);
    auto ch = rig.connectViewer("12345678");
    ASSERT_TRUE(ch.has_value());
    // The screen is waited for where it comes; where it must not, the wait is the case's own.
    if (c.waitMs && c.screen) ASSERT_TRUE(rig.runUntil([&] { return !rig.link.binaries.empty(); }));
    else if (c.waitMs) rig.runFor(c.waitMs);
    auto screens = Rig::jsonOf(rig.drain(*ch), "screen");
    EXPECT_EQ(!screens.empty(), c.screen) << static_cast<int>(c.mode) << " after " << c.waitMs;
    EXPECT_EQ(rig.link.take("refuse").size(), c.refused ? 1u : 0u);
  }
}

TEST(AgentFrames, FramesGoOnlyAsAcknowledgementsMakeRoom) {
  for (int inflight : {1, 3}) {
    auto s = profile();
    s.inflight = inflight;
    Rig rig(s);
    auto ch = rig.connectViewer("12345678");
    ASSERT_TRUE(ch.has_value());
    ASSERT_TRUE(rig.runUntilWindowFull(inflight));
    auto first = rig.drain(*ch);
    ASSERT_FALSE(Rig::jsonOf(first, "screen").empty());
    EXPECT_EQ(Rig::count(first, secure::kindFrame), inflight) << "frames before any ack";
    rig.send(*ch, {{"type", "ack"}});
    ASSERT_TRUE(rig.runUntilWindowFull(inflight));
    EXPECT_EQ(Rig::count(rig.drain(*ch), secure::kindFrame), 1) << "one ack, one more frame";
    // Acknowledging everything in flight at once refills the window, and no more.
    for (int i = 0; i < inflight; ++i) rig.send(*ch, {{"type", "ack"}});
    ASSERT_TRUE(rig.runUntilWindowFull(inflight));
    EXPECT_EQ(Rig::count(rig.drain(*ch), secure::kindFrame), inflight);
  }
}

// Frames are made ahead, while earlier ones are in flight; one that waited longer than a frame's turn
// is painted again, so what goes out shows the desktop as it is.
TEST(AgentFrames, AFrameThatWaitedTooLongIsPaintedAgain) {
  auto s = profile();
  s.inflight = 1;
  Rig rig(s);
  TileClock tile(s.width, s.height);
  auto ch = rig.connectViewer("12345678");
  ASSERT_TRUE(ch.has_value());
  auto live = std::chrono::steady_clock::now();  // just after the session went live
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  std::vector<std::string> frames;
  for (auto& m : rig.drain(*ch))
    if (m.kind == secure::kindFrame) frames.push_back(m.data);
  ASSERT_EQ(frames.size(), 1u);
  // Painted when the session went live, or a little later on a busy machine: never ahead of the desktop.
  EXPECT_LT(tile.seconds(frames[0]), since(live) + 0.05) << "the first frame shows the desktop as it was";

  // The next frame is made while the first waits for its ack, and then the viewer is silent.
  rig.runFor(700);
  double waited = since(live);
  rig.send(*ch, {{"type", "ack"}});
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  frames.clear();
  for (auto& m : rig.drain(*ch))
    if (m.kind == secure::kindFrame) frames.push_back(m.data);
  ASSERT_EQ(frames.size(), 1u);
  double shown = tile.seconds(frames[0]);
  EXPECT_GT(shown, waited - 0.2) << "a frame made " << waited - shown << " s before it went out";
  EXPECT_LT(shown, since(live) + 0.05);
}

TEST(AgentFrames, FramesGoOutInTheOrderOfWhatTheyShow) {
  auto s = profile();
  s.inflight = 3;
  s.fps = 240;
  s.width = 1920;
  s.height = 1080;
  Rig rig(s);
  TileClock tile(s.width, s.height);
  auto ch = rig.connectViewer("12345678");
  ASSERT_TRUE(ch.has_value());
  // A viewer that acknowledges faster than frames are made, so that they are made side by side on
  // several workers (where the machine has the cores) and may be finished out of order. What a frame
  // shows is read from its tile, which crosses the screen in one direction for the session's first
  // seconds: the stream is read for as long as that lasts (the session's own clock, which is what the
  // frames show), or until 40 frames, however few or many a loaded machine makes meanwhile.
  std::vector<std::string> frames;
  double lastShown = 0;
  while (frames.size() < 40 && lastShown < tile.oneWay - 1) {
    ASSERT_TRUE(rig.runUntil([&] { return !rig.link.binaries.empty(); }));
    int got = 0;
    for (auto& m : rig.drain(*ch))
      if (m.kind == secure::kindFrame) {
        frames.push_back(m.data), ++got;
        lastShown = std::max(lastShown, tile.seconds(m.data));
      }
    for (int i = 0; i < got; ++i) rig.send(*ch, {{"type", "ack"}});
  }
  ASSERT_GT(frames.size(), static_cast<std::size_t>(s.inflight)) << "more frames than one window's worth";
  double last = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    double t = tile.seconds(frames[i]);
    EXPECT_GE(t, last) << "frame " << i << " shows an earlier moment than the one before it";
    last = t;
  }
}

// A frame made for the old monitor or size never follows the new screen report, even when it was
// ready and fresh.
TEST(AgentFrames, NoFrameOfTheOldScreenFollowsAChange) {
  auto s = profile();
  s.inflight = 1;
  s.fps = 2;  // frames may wait up to half a second without going stale
  s.monitors = 2;
  Rig rig(s);
  agent::DesktopState look;
  look.monitors = 2;
  auto background = [&](int monitor, int width, int height) {
    look.monitor = monitor;
    auto px = agent::paintDesktop(look, width, height, 0, "00:00:00");
    return std::vector<int>(px.begin() + (200 * width + 4) * 3, px.begin() + (200 * width + 4) * 3 + 3);
  };
  auto monitorOf = [&](const Picture& p) {
    auto distance = [&](const std::vector<int>& c) {
      int d = 0;
      for (int k = 0; k < 3; ++k) d += std::abs(p.at(4, 200)[k] - c[k]);
      return d;
    };
    return distance(background(0, p.width, p.height)) < distance(background(1, p.width, p.height)) ? 0 : 1;
  };
  auto ch = rig.connectViewer("12345678");
  ASSERT_TRUE(ch.has_value());
  // After each step: the frames that follow the last screen report, which must show `monitor` at that size.
  auto framesAfterScreen = [&](int monitor, int width, int height, const char* what) {
    auto msgs = rig.drain(*ch);
    bool screen = false;
    int frames = 0;
    for (auto& m : msgs) {
      if (m.kind == secure::kindJson && json::parse(m.data)["type"] == "screen") screen = true;
      if (m.kind != secure::kindFrame || !screen) continue;
      auto p = decodeJpeg(m.data);
      EXPECT_EQ(p.width, width) << what;
      EXPECT_EQ(p.height, height) << what;
      if (p.width == width) {
        EXPECT_EQ(monitorOf(p), monitor) << what;
      }
      ++frames;
    }
    EXPECT_TRUE(screen) << what;
    EXPECT_EQ(frames, 1) << what;
  };
  ASSERT_TRUE(rig.runUntilWindowFull(1));  // the first frame went out
  rig.runFor(600);                         // and the second is made and waits for its ack
  rig.drain(*ch);
  rig.send(*ch, {{"type", "monitor"}, {"monitor", 1}});
  rig.send(*ch, {{"type", "ack"}});
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  framesAfterScreen(1, s.width, s.height, "another monitor");

  rig.runFor(600);
  EXPECT_TRUE(rig.computer.changeScreen({{"width", 800}, {"height", 600}}));
  rig.send(*ch, {{"type", "ack"}});
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  framesAfterScreen(1, 800, 600, "another size");
}

TEST(AgentFrames, MonitorsGetTheirOwnScreenAndPicture) {
  auto s = profile();
  s.monitors = 2;
  Rig rig(s);
  auto ch = rig.connectViewer("12345678");
  auto msgs = rig.drain(*ch);
  std::string firstFrame;
  for (auto& m : msgs)
    if (m.kind == secure::kindFrame) firstFrame = m.data;
  rig.send(*ch, {{"type", "monitor"}, {"monitor", 1}});
  rig.send(*ch, {{"type", "ack"}});
  rig.runFor(50);
  msgs = rig.drain(*ch);
  auto screens = Rig::jsonOf(msgs, "screen");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0]["monitor"], 1);
  EXPECT_EQ(screens[0]["monitors"], 2);
  // A monitor that doesn't exist changes nothing.
  rig.send(*ch, {{"type", "monitor"}, {"monitor", 2}});
  EXPECT_TRUE(Rig::jsonOf(rig.drain(*ch), "screen").empty());
}

TEST(AgentFrames, AChangedScreenIsAnnouncedAndBadValuesAreRefused) {
  Rig rig;
  auto ch = rig.connectViewer("12345678");
  rig.drain(*ch);
  EXPECT_TRUE(rig.computer.changeScreen({{"width", 800}, {"height", 600}, {"caps", {"chat"}}, {"platform", "linux"}}));
  auto screens = Rig::jsonOf(rig.drain(*ch), "screen");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0], json({{"type", "screen"}, {"width", 800}, {"height", 600}, {"platform", "linux"},
                              {"caps", {"chat"}}, {"monitors", 1}, {"monitor", 0}}));
  EXPECT_FALSE(rig.computer.changeScreen({{"width", 0}}));
  EXPECT_FALSE(rig.computer.changeScreen({{"caps", {"telepathy"}}}));
  EXPECT_FALSE(rig.computer.changeScreen({{"width", "wide"}}));
  EXPECT_TRUE(Rig::jsonOf(rig.drain(*ch), "screen").empty());
  // Without the "download" capability, listings are refused from then on.
  rig.send(*ch, {{"type", "fs"}, {"action", "list"}, {"text", ""}});
  EXPECT_EQ(Rig::jsonOf(rig.drain(*ch), "fs")[0]["action"], "error");
}

TEST(AgentDownload, PiecesArePacedByTheViewersAcknowledgements) {
  auto s = profile();
  s.pieceSize = 1000;
  s.downloadWindow = 4000;
  Rig rig(s);
  auto ch = rig.connectViewer("12345678");
  std::string content(10500, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  fs::path file = rig.computer.sandbox().root() / "Documents" / "dados.bin";
  std::ofstream(file, std::ios::binary) << content;
  rig.drain(*ch);

  rig.send(*ch, {{"type", "download"}, {"action", "get"}, {"text", file.string()}});
  auto msgs = rig.drain(*ch);
  auto begin = Rig::jsonOf(msgs, "download");
  ASSERT_FALSE(begin.empty());
  EXPECT_EQ(begin[0], json({{"type", "download"}, {"action", "begin"}, {"name", "dados.bin"}, {"size", 10500}}));
  std::string got;
  auto pieces = [&](const std::vector<secure::Opened>& m) {
    int n = 0;
    for (auto& o : m)
      if (o.kind == secure::kindFile) {
        got += o.data;
        ++n;
      }
    return n;
  };
  EXPECT_EQ(pieces(msgs), 4) << "the window holds four pieces";

  struct Step {
    json size;
    int morePieces;  // a further piece goes while fewer than 4000 bytes are unacknowledged
  };
  const Step steps[] = {
      {1000, 1},    // one piece acknowledged, one more goes
      {1000, 0},    // a repeated ack changes nothing
      {500, 0},     // nor does one that goes back
      {2500, 2},    // half a piece more: pieces go until 4000 bytes or more wait again
      {"x", 0},     // not a number
  };
  for (const auto& st : steps) {
    rig.send(*ch, {{"type", "download"}, {"action", "ack"}, {"size", st.size}});
    EXPECT_EQ(pieces(rig.drain(*ch)), st.morePieces) << st.size;
  }
  // More than was sent counts as all that was sent: the rest goes, the last piece a short one, then the end.
  rig.send(*ch, {{"type", "download"}, {"action", "ack"}, {"size", 99999}});
  msgs = rig.drain(*ch);
  EXPECT_EQ(pieces(msgs), 4);
  auto end = Rig::jsonOf(msgs, "download");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["action"], "end");
  rig.send(*ch, {{"type", "download"}, {"action", "ack"}, {"size", 10500}});
  EXPECT_EQ(pieces(rig.drain(*ch)), 0);
  EXPECT_EQ(got, content);
}

TEST(AgentDownload, RefusesWhatIsNotASandboxFile) {
  Rig rig;
  auto ch = rig.connectViewer("12345678");
  rig.drain(*ch);
  std::string root = rig.computer.sandbox().root().string();
  for (const std::string& path : {std::string("/etc/passwd"), root + "/../x", root + "/Documents", std::string("notas.md")}) {
    rig.send(*ch, {{"type", "download"}, {"action", "get"}, {"text", path}});
    auto replies = Rig::jsonOf(rig.drain(*ch), "download");
    ASSERT_EQ(replies.size(), 1u) << path;
    EXPECT_EQ(replies[0]["action"], "error") << path;
    EXPECT_FALSE(replies[0]["error"].get<std::string>().empty());
  }
  // And the listing of places for the empty path, of folders only.
  rig.send(*ch, {{"type", "fs"}, {"action", "list"}, {"text", ""}});
  auto places = Rig::jsonOf(rig.drain(*ch), "fs");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0]["parent"], "");
  ASSERT_FALSE(places[0]["entries"].empty());
  for (auto& e : places[0]["entries"]) EXPECT_TRUE(e["dir"].get<bool>());
  rig.send(*ch, {{"type", "fs"}, {"action", "list"}, {"text", "/etc"}});
  auto refused = Rig::jsonOf(rig.drain(*ch), "fs");
  EXPECT_EQ(refused[0]["action"], "error");
}

TEST(AgentUpload, ReceivedFilesAreAcknowledgedAndStoredUnderSafeNewNames) {
  Rig rig;
  auto ch = rig.connectViewer("12345678");
  rig.drain(*ch);
  fs::path folder = rig.computer.sandbox().receivedFolder();
  auto upload = [&](const std::string& name, const std::vector<std::string>& pieces, std::uint64_t size) {
    rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", name}, {"size", size}});
    for (auto& p : pieces) rig.sendBytes(*ch, p);
    rig.send(*ch, {{"type", "file"}, {"action", "end"}});
    return Rig::jsonOf(rig.drain(*ch), "file");
  };

  auto first = upload("../../segredo.txt", {"abc", "defg"}, 7);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0]["action"], "ready");
  EXPECT_EQ(first[1], json({{"type", "file"}, {"action", "ack"}, {"size", 3}}));
  EXPECT_EQ(first[2], json({{"type", "file"}, {"action", "ack"}, {"size", 7}}));
  EXPECT_EQ(first[3], json({{"type", "file"}, {"action", "done"}, {"name", "segredo.txt"}, {"text", "Downloads › Tessary"}}));
  auto second = upload("segredo.txt", {"xyz"}, 3);
  EXPECT_EQ(second.back()["name"], "segredo (1).txt");
  std::ifstream in(folder / "segredo.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdefg");

  // Short, long and empty files.
  auto shortFile = upload("curto.txt", {"ab"}, 5);
  EXPECT_EQ(shortFile.back()["action"], "error");
  auto longFile = upload("longo.txt", {"abcdef"}, 5);
  EXPECT_EQ(longFile[1]["action"], "error");
  auto empty = upload("vazio.txt", {}, 0);
  EXPECT_EQ(empty.back()["action"], "done");
  EXPECT_EQ(fs::file_size(folder / "vazio.txt"), 0u);

  // Cancelling, or the viewer leaving, leaves nothing behind.
  rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", "parcial.bin"}, {"size", 100}});
  rig.sendBytes(*ch, "1234");
  rig.send(*ch, {{"type", "file"}, {"action", "cancel"}});
  rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", "parcial.bin"}, {"size", 100}});
  rig.sendBytes(*ch, "1234");
  rig.computer.onText(R"({"type":"viewer_left"})");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"segredo (1).txt", "segredo.txt", "vazio.txt"}));
}

TEST(AgentUpload, OneTransferAtATimeAndOnlyWithTheCapability) {
  auto s = profile();
  Rig rig(s);
  auto ch = rig.connectViewer("12345678");
  rig.drain(*ch);
  rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", "a"}, {"size", 10}});
  rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", "b"}, {"size", 10}});
  rig.send(*ch, {{"type", "file"}, {"action", "begin"}, {"name", "c"}, {"size", -1}});
  auto replies = Rig::jsonOf(rig.drain(*ch), "file");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["action"], "ready");
  EXPECT_EQ(replies[1]["action"], "error");
  EXPECT_EQ(replies[2]["action"], "error");

  s.caps = {"chat"};
  Rig bare(s);
  auto ch2 = bare.connectViewer("12345678");
  bare.drain(*ch2);
  bare.send(*ch2, {{"type", "file"}, {"action", "begin"}, {"name", "a"}, {"size", 10}});
  bare.send(*ch2, {{"type", "fs"}, {"action", "list"}, {"text", ""}});
  auto msgs = bare.drain(*ch2);
  EXPECT_EQ(Rig::jsonOf(msgs, "file")[0]["action"], "error");
  EXPECT_EQ(Rig::jsonOf(msgs, "fs")[0]["action"], "error");
}

// The relay drops what the agent sends between `viewer_left` and `idle`, and pairs nobody meanwhile:
// the agent answers at once, and nothing of the old session follows, not even a frame that was being
// made when the viewer left.
TEST(AgentSession, AnswersTheViewerLeavingWithIdleAndThenSendsNothingOfTheSession) {
  auto s = profile();
  s.inflight = 1;
  Rig rig(s);
  TileClock tile(s.width, s.height);
  auto ch = rig.connectViewer("12345678");
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  rig.runFor(500);  // long past the turn of the frame made ahead
  EXPECT_EQ(Rig::count(rig.drain(*ch), secure::kindFrame), 1);
  // This ack finds the waiting frame stale, so a fresh one is being made when the viewer leaves.
  rig.send(*ch, {{"type", "ack"}});
  rig.link.texts.clear();
  rig.computer.onText(R"({"type":"viewer_left"})");
  EXPECT_EQ(rig.link.texts, (std::vector<json>{{{"type", "idle"}}}));
  EXPECT_TRUE(rig.link.binaries.empty());

  // The next viewer comes at once; its first frame shows the start of its own session.
  auto next = rig.connectViewer("12345678");
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(rig.runUntilWindowFull(1));
  std::vector<std::string> frames;
  for (auto& m : rig.drain(*next))
    if (m.kind == secure::kindFrame) frames.push_back(m.data);
  ASSERT_EQ(frames.size(), 1u);
  // The old session had run half a second when the frame being made at the leave was started; the new
  // one's first frame is painted as it goes live, or a little later on a busy machine.
  EXPECT_LT(tile.seconds(frames[0]), 0.45) << "a frame of the session before";

  // A stop that crossed the viewer's leave: the session is over here already, and the relay still waits.
  EXPECT_TRUE(rig.computer.stopSharing());
  rig.link.texts.clear();
  rig.computer.onText(R"({"type":"viewer_left"})");
  EXPECT_EQ(rig.link.texts, (std::vector<json>{{{"type", "idle"}}}));
  rig.runFor(100);
  EXPECT_TRUE(rig.link.binaries.empty());
}

}  // namespace

namespace {

TEST(AgentInput, MalformedInputIsIgnoredCountedAndRecordedInOrderWhileTheSessionGoesOn) {
  Rig rig;
  auto ch = rig.connectViewer("12345678");
  ASSERT_TRUE(ch.has_value());
  const json messages[] = {
      {{"type", "input"}, {"action", "keydown"}, {"key", "KeyA"}},
      {{"type", "input"}, {"action", "text"}, {"text", std::string(17, 'a')}},
      {{"type", "input"}, {"action", "move"}, {"x", 1280}, {"y", 0}, {"key", "left"}},
      {{"type", "input"}, {"action", "fly"}},
      // Large and wrong: recorded cut short.
      {{"type", "input"}, {"action", "text"}, {"text", std::string(100000, 'b')}},
      {{"type", "input"}, {"action", "keyup"}, {"key", "KeyA"}},
  };
  for (const auto& m : messages) rig.send(*ch, m);
  std::vector<std::string> seen;
  for (const auto& e : rig.recorder.since(0, "")) {
    if (e["event"] == "input") seen.push_back("input " + e["message"]["action"].get<std::string>());
    if (e["event"] == "input_ignored") seen.push_back("ignored: " + e["why"].get<std::string>() + " (" + std::to_string(e["message"].dump().size() < 600) + ")");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"input keydown", "ignored: text longer than 16 characters (1)", "ignored: x out of range (1)",
                                            "ignored: unknown action (1)", "ignored: text longer than 16 characters (1)", "input keyup"}));
  auto state = rig.computer.state();
  EXPECT_EQ(std::make_pair(state["inputs"].get<int>(), state["inputsIgnored"].get<int>()), std::make_pair(2, 4));
  // Still live: an acknowledgement still brings the next frame.
  rig.runFor(50);
  rig.drain(*ch);
  rig.send(*ch, {{"type", "ack"}});
  int frames = 0;
  EXPECT_TRUE(rig.runUntil([&] { return (frames += Rig::count(rig.drain(*ch), secure::kindFrame)) >= 1; }));
}

}  // namespace
