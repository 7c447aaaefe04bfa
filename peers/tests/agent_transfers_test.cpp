// Files sent to a simulated computer, message by message, with the channel left out: what it answers,
// what it refuses, what it keeps; and the person's scripted answers to the chat.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/chat_script.h"
#include "agent/recorder.h"
#include "agent/transfers.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One computer's transfers, with everything they send kept in order: JSON as it is, pieces as
// {"piece": size}.
struct Box {
  explicit Box(agent::TransferSettings settings = {})
      : sandbox(dir.file("pc")),
        transfers(sandbox, settings,
                  agent::TransferHooks{
                      [this](const nlohmann::ordered_json& j) { sent.push_back(json::parse(j.dump())); },
                      [this](std::string_view p) { sent.push_back(json{{"piece", p.size()}}); },
                      [](const std::string&, nlohmann::ordered_json) {},
                      [this](const std::string& line) { shown = line; },
                      [](const std::string&) { return true; },
                      [this](const std::string& event, nlohmann::ordered_json) { outcomes.push_back(event); },
                  }) {}

  void file(const json& m) { transfers.onFile(m); }
  void begin(const std::string& name, std::uint64_t size) { file({{"type", "file"}, {"action", "begin"}, {"name", name}, {"size", size}}); }
  void piece(std::size_t n, char c = 'x') { transfers.onFilePiece(std::string(n, c)); }
  std::vector<json> take() { return std::exchange(sent, {}); }
  std::vector<std::string> received() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(sandbox.receivedFolder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir;
  agent::Sandbox sandbox;
  std::vector<json> sent;
  std::vector<std::string> outcomes;
  std::string shown;
  agent::Transfers transfers;
};

json fileMsg(const std::string& action) { return {{"type", "file"}, {"action", action}}; }
json fileError(const std::string& error) { return {{"type", "file"}, {"action", "error"}, {"error", error}}; }
json fileAck(std::uint64_t n) { return {{"type", "file"}, {"action", "ack"}, {"size", n}}; }

TEST(AgentTransfers, PiecesOutOfTurnAreRefusedWithTheAgentsError) {
  Box box;
  const auto notReceiving = fileError("Nenhum arquivo está sendo recebido.");
  // Before any file was announced.
  box.piece(10);
  EXPECT_EQ(box.take(), std::vector<json>{notReceiving});

  // After the end of one, and after a cancel.
  box.begin("a.txt", 3);
  box.piece(3);
  box.file(fileMsg("end"));
  box.piece(1);
  box.begin("b.txt", 100);
  box.piece(4);
  box.file(fileMsg("cancel"));
  box.piece(4);
  EXPECT_EQ(box.take(), (std::vector<json>{fileMsg("ready"), fileAck(3),
                                           {{"type", "file"}, {"action", "done"}, {"name", "a.txt"}, {"text", "Downloads › Tessary"}},
                                           notReceiving, fileMsg("ready"), fileAck(4), notReceiving}));
  EXPECT_EQ(box.received(), std::vector<std::string>{"a.txt"});
}

TEST(AgentTransfers, OversizedPiecesEndTheFileAndLeaveNothingBehind) {
  const std::pair<std::size_t, std::string> cases[] = {
      {agent::kMaxUploadPiece + 1, "Pedaço de arquivo grande demais."},
      {11, "O arquivo é maior do que o anunciado."},
  };
  for (const auto& [size, error] : cases) {
    Box box;
    box.begin("c.bin", agent::kMaxUploadPiece);
    box.piece(agent::kMaxUploadPiece - 10);
    box.piece(size);
    box.piece(5);  // the file is gone now
    box.file(fileMsg("end"));
    EXPECT_EQ(box.take(), (std::vector<json>{fileMsg("ready"), fileAck(agent::kMaxUploadPiece - 10), fileError(error),
                                             fileError("Nenhum arquivo está sendo recebido.")}))
        << size;
    EXPECT_TRUE(box.received().empty()) << "not even the temporary file";
    EXPECT_EQ(box.shown, "");
    // The next file is taken as if nothing had happened.
    box.begin("d.bin", 1);
    box.piece(1);
    box.file(fileMsg("end"));
    EXPECT_EQ(box.take().back()["action"], "done");
  }
}

// The computer's size limit is the largest file it takes: that size is received whole, one byte more is
// refused before anything is written.
TEST(AgentTransfers, AFileOfExactlyTheSizeLimitIsTakenAndOneByteMoreIsNot) {
  Box box(agent::TransferSettings{.maxUpload = 10});
  box.begin("limit.bin", 10);
  box.piece(6);
  box.piece(4);
  box.file(fileMsg("end"));
  box.begin("over.bin", 11);
  EXPECT_EQ(box.take(), (std::vector<json>{fileMsg("ready"), fileAck(6), fileAck(10),
                                           {{"type", "file"}, {"action", "done"}, {"name", "limit.bin"}, {"text", "Downloads › Tessary"}},
                                           fileError("O arquivo é grande demais para este computador.")}));
  EXPECT_EQ(box.received(), std::vector<std::string>{"limit.bin"});
}

TEST(AgentTransfers, HeldAcknowledgementsGoOutOnlyWhenReleasedAndInOrder) {
  Box box;
  box.transfers.holdAcks(true);
  box.begin("e.bin", 5 * 1000);
  for (int i = 0; i < 5; ++i) box.piece(1000);
  EXPECT_EQ(box.take(), std::vector<json>{fileMsg("ready")});
  EXPECT_EQ(box.transfers.state()["heldAcks"], 5);
  box.transfers.releaseAcks(1);
  EXPECT_EQ(box.take(), std::vector<json>{fileAck(1000)});
  box.transfers.holdAcks(false);
  EXPECT_EQ(box.take(), (std::vector<json>{fileAck(2000), fileAck(3000), fileAck(4000), fileAck(5000)}));
  box.piece(1);  // one byte too many: refused, and no ack goes
  EXPECT_EQ(box.take(), std::vector<json>{fileError("O arquivo é maior do que o anunciado.")});
}

TEST(AgentTransfers, AHeldDownloadStopsAfterItsPiecesAndGoesOnWhenLetGo) {
  Box box;
  auto made = box.sandbox.makeFile("Downloads/video.bin", 3 * 262144 + 1);
  ASSERT_TRUE(made.has_value());
  box.transfers.holdDownload(true, 2);
  box.transfers.onDownload({{"type", "download"}, {"action", "get"}, {"text", made->path.string()}});
  json begin{{"type", "download"}, {"action", "begin"}, {"name", "video.bin"}, {"size", 3 * 262144 + 1}};
  json piece{{"piece", 262144}};
  EXPECT_EQ(box.take(), (std::vector<json>{begin, piece, piece}));
  box.transfers.onDownload({{"type", "download"}, {"action", "ack"}, {"size", 2 * 262144}});
  EXPECT_TRUE(box.take().empty());
  box.transfers.holdDownload(false, 0);
  EXPECT_EQ(box.take(), (std::vector<json>{piece, {{"piece", 1}}, {{"type", "download"}, {"action", "end"}}}));
}

TEST(AgentTransfers, TheEndOfTheSessionDropsAHalfReceivedFile) {
  Box box;
  box.begin("f.bin", 10);
  box.piece(5);
  box.transfers.endSession();
  box.piece(5);
  EXPECT_TRUE(box.received().empty());
  EXPECT_EQ(box.take().back(), fileError("Nenhum arquivo está sendo recebido."));
}

// The download's window sized to the link, against links played on a clock of the test's own: the
// viewer acknowledges each piece one round trip after it left, and no sooner than the link's time for a
// piece after the ack before (a link that carries a piece every `gap` ms). With pieces of 1000 bytes, a
// window of 2 to 64 pieces and 4 ms of queue allowed, the rule gives: the window is the fastest rate of
// the last eight acks times (the shortest round trip + 4 ms). The session window sizes an upload by the
// same rule, and its tests hold it to the same figures.
struct Link {
  double rtt;
  std::function<double(std::size_t)> gap;  // by the number of pieces acknowledged so far
};
struct OverLink {
  std::vector<std::size_t> sentPerMoment;  // pieces sent at each moment, in order
  std::vector<std::size_t> inFlight;       // pieces sent and not acknowledged, at each ack
};

OverLink overLink(std::size_t pieces, const Link& link) {
  using namespace std::chrono;
  constexpr std::size_t kPiece = 1000;
  steady_clock::time_point now{};
  agent::LinkWindow window(2 * kPiece, 64 * kPiece, 4, [&] { return now; });
  const auto ms = [&] { return duration<double, std::milli>(now.time_since_epoch()).count(); };
  std::vector<double> sentAt;
  std::uint64_t acked = 0;
  OverLink out;
  // What the agent sends: a further piece while fewer bytes than the window are unacknowledged.
  auto pump = [&] {
    std::size_t before = sentAt.size();
    while (sentAt.size() < pieces && sentAt.size() * kPiece - acked < window.bytes()) {
      sentAt.push_back(ms());
      window.sent(sentAt.size() * kPiece, acked);
    }
    if (sentAt.size() > before) {
      if (!out.sentPerMoment.empty() && sentAt[before] == sentAt[before - 1]) out.sentPerMoment.back() += sentAt.size() - before;
      else out.sentPerMoment.push_back(sentAt.size() - before);
    }
  };
  pump();
  double lastAck = -1e9;
  for (std::size_t n = 0; n < pieces; ++n) {
    double at = std::max(sentAt[n] + link.rtt, lastAck + link.gap(n));
    now = steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double, std::milli>(at)));
    lastAck = at;
    out.inFlight.push_back(sentAt.size() - n);
    acked = (n + 1) * kPiece;
    window.acknowledged(acked);
    pump();
  }
  return out;
}

std::set<std::size_t> valuesOf(const std::vector<std::size_t>& xs, std::size_t from, std::size_t to) {
  return std::set<std::size_t>(xs.begin() + static_cast<std::ptrdiff_t>(from), xs.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(AgentLinkWindow, FollowsTheLinkItIsOn) {
  auto every = [](double ms) { return [ms](std::size_t) { return ms; }; };
  // Nothing queues: each round trip the window grows by (2 + 4) / 2, up to its largest size.
  auto fast = overLink(400, {2, every(0)});
  EXPECT_EQ(std::vector<std::size_t>(fast.sentPerMoment.begin(), fast.sentPerMoment.begin() + 6),
            (std::vector<std::size_t>{2, 6, 18, 54, 64, 64}));
  // One piece a round trip, and 4 ms more queue two.
  EXPECT_EQ(valuesOf(overLink(60, {2, every(2)}).inFlight, 10, 50), std::set<std::size_t>{3});
  // Ten pieces a round trip, four more in the queue.
  EXPECT_EQ(valuesOf(overLink(200, {10, every(1)}).inFlight, 60, 180), std::set<std::size_t>{14});
  // Slower than two pieces a round trip: still two, or the link would idle between them.
  EXPECT_EQ(valuesOf(overLink(40, {2, every(10)}).inFlight, 10, 35), std::set<std::size_t>{2});
  // From a piece every half millisecond to one every 2 ms: the window follows the link down.
  auto slowing = overLink(200, {2, [](std::size_t n) { return n < 100 ? 0.5 : 2.0; }});
  EXPECT_EQ(valuesOf(slowing.inFlight, 70, 100), std::set<std::size_t>{12});
  EXPECT_EQ(valuesOf(slowing.inFlight, 130, 190), std::set<std::size_t>{3});
}

TEST(AgentLinkWindow, AConfiguredLargestBelowTheLeastFixesTheWindow) {
  agent::LinkWindow window(agent::kDownloadWindowLeast, 4000, 4, [] { return std::chrono::steady_clock::time_point{}; });
  EXPECT_EQ(window.bytes(), 4000u);
  window.sent(1000, 0);
  window.acknowledged(1000);
  EXPECT_EQ(window.bytes(), 4000u);
}

// What a transfer came to outlasts the many events after it; the rest goes the way of the oldest.
TEST(AgentRecorder, TransferOutcomesOutlastTheRecentEvents) {
  agent::Recorder r;
  r.record("a", "file_piece");
  r.record("a", "file_done", {{"sha256", "ab"}}, agent::Recorder::Keep::lasting);
  r.record("b", "file_done", {{"sha256", "cd"}}, agent::Recorder::Keep::lasting);
  for (std::size_t i = 0; i < agent::Recorder::kRecent; ++i) r.record("a", "frame");
  r.record("a", "download_end", {}, agent::Recorder::Keep::lasting);
  r.record("a", "input");
  auto all = r.since(0);
  ASSERT_EQ(all.size(), agent::Recorder::kRecent + 3);
  std::vector<std::string> firstAndLast;
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, all.size() - 2, all.size() - 1})
    firstAndLast.push_back(all[i]["event"].get<std::string>() + " " + std::to_string(all[i]["seq"].get<std::uint64_t>()));
  EXPECT_EQ(firstAndLast, (std::vector<std::string>{"file_done 1", "file_done 2", "frame 4", "download_end 20003", "input 20004"}));
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1]["seq"], all[i]["seq"]) << "in the order they happened";
  // For one agent, and from a number on.
  auto b = r.since(0, "b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["sha256"], "cd");
  EXPECT_EQ(r.since(20003).size(), 2u);
}

TEST(AgentTransfers, WhatATransferCameToIsAnOutcome) {
  Box box;
  box.begin("a.txt", 3);
  box.piece(3);
  box.file(fileMsg("end"));
  box.begin("b.txt", 9);
  box.file(fileMsg("cancel"));
  box.transfers.onDownload({{"type", "download"}, {"action", "get"}, {"text", "nada.txt"}});
  EXPECT_EQ(box.outcomes, (std::vector<std::string>{"file_done", "file_cancelled", "download_refused"}));
}

TEST(AgentChat, ThePersonAnswersEachMessageInTurnAndNotAfterTheSession) {
  EXPECT_EQ(agent::scriptedReply("Oi, tudo bem?"), "Oi! Estou aqui, pode mexer à vontade.");
  EXPECT_EQ(agent::scriptedReply("Depois eu volto"), "Certo, estou acompanhando pela tela.");
  EXPECT_EQ(agent::scriptedReply("Qual é a SENHA do wifi?"), "Prefiro não mandar senha pelo chat. Posso digitar aqui mesmo?");
  EXPECT_EQ(agent::scriptedReply("Posso reiniciar?"), "Pode reiniciar, já salvei o que estava fazendo.");
  EXPECT_EQ(agent::scriptedReply("Funcionou?"), "Sim, pode sim.");

  boost::asio::io_context io;
  std::vector<std::string> said;
  agent::ChatScript script(io, [&](const std::string& s) { said.push_back(s); }, std::chrono::milliseconds(1));
  script.heard("bom dia");
  script.heard("obrigado");
  io.run();
  EXPECT_EQ(said, (std::vector<std::string>{"Oi! Estou aqui, pode mexer à vontade.", "Eu que agradeço!"}));
  script.heard("mais uma?");
  script.stop();
  io.restart();
  io.run();
  EXPECT_EQ(said.size(), 2u);
}

}  // namespace
