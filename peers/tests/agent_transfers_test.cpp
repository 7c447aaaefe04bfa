// Files sent to a simulated computer, message by message, with the channel left out: what it answers,
// what it refuses, what it keeps; and the person's scripted answers to the chat.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/chat_script.h"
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
