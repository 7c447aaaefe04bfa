// The simulated computer's file rules: names of received files, no overwriting, and listings and
// downloads that stay inside its folder whatever path arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "agent/sandbox.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using agent::Sandbox;

// Binary mode keeps the bytes as they are on disk, which the size and hash checks rely on. A file
// that can't be opened yields an empty string, not an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held, and the stream closes on return, so the content is on disk
// before the caller goes on. It makes no folders and reports no failure: the parent must already
// exist.
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

TEST(AgentFileNames, ReceivedNamesCannotEscapeOrNameADevice) {
  // Each pair is the name as received and the name expected. Both slash kinds separate, and only
  // the last part counts, so "pasta/" leaves nothing and falls back to "arquivo", as do names made
  // only of dots. Device names match in either case and on the part before the first dot:
  // "Aux.tar.gz" gains an underscore, while "COM10" and "console.txt" merely begin like one and
  // stay.
  const std::pair<std::string, std::string> cases[] = {
      {"relatório.pdf", "relatório.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"C:\\Users\\ana\\foto.jpg", "foto.jpg"},
      {"pasta/", "arquivo"},
      {"..", "arquivo"},
      {"...", "arquivo"},
      {"", "arquivo"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"COM1.log", "_COM1.log"},
      {"lpt9", "_lpt9"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"a:b*c?\"<>|.txt", "a_b_c_____.txt"},
      {"tab\there\n.txt", "tab_here_.txt"},
      {"nome.txt. . ", "nome.txt"},
      {"  espaço.txt", "espaço.txt"},
      {".bashrc", ".bashrc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(agent::safeFileName(in), out) << '"' << in << '"';
}

TEST(AgentFileNames, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string name;
  // 150 of these make 300 bytes, 304 with the extension, so the name must be cut to fit the 200
  // checked below.
  for (int i = 0; i < 150; ++i) name += "ç";  // two bytes each
  name += ".pdf";
  std::string safe = agent::safeFileName(name);
  EXPECT_LE(safe.size(), 200u);
  EXPECT_TRUE(safe.ends_with(".pdf"));
  // Every "ç" is whole: the name part is an even number of bytes.
  EXPECT_EQ((safe.size() - 4) % 2, 0u);
}

// Number 0 means the name unchanged. Otherwise the number goes before the last dot, so only "gz"
// counts as the extension of "copia.tar.gz", and a dot that opens the name starts no extension.
TEST(AgentFileNames, NumberedNamesGoBeforeTheExtension) {
  EXPECT_EQ(agent::numberedName("nota.txt", 0), "nota.txt");
  EXPECT_EQ(agent::numberedName("nota.txt", 1), "nota (1).txt");
  EXPECT_EQ(agent::numberedName("arquivo", 2), "arquivo (2)");
  EXPECT_EQ(agent::numberedName(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(agent::numberedName("copia.tar.gz", 3), "copia.tar (3).gz");
}

TEST(AgentSandbox, StoringNeverReplacesAFile) {
  testsupport::TempDir dir;
  Sandbox box(dir.file("pc"));
  // Takes the plain name beforehand, so the first file stored must already become "nota (1).txt".
  writeFile(box.receivedFolder() / "nota.txt", "already here");
  std::vector<std::string> stored;
  for (const char* content : {"first", "second", "third"}) {
    // The same temporary name serves every round, so the check that it is gone after store() shows
    // the file was moved and not copied.
    fs::path temp = box.receivedFolder() / ".tessary-test.part";
    writeFile(temp, content);
    // The wanted name carries a path on purpose: store() has to reduce it to "nota.txt" before
    // looking for a free number.
    auto r = box.store(temp, "../nota.txt");
    ASSERT_TRUE(r.has_value()) << r.error();
    stored.push_back(*r);
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"nota (1).txt", "nota (2).txt", "nota (3).txt"}));
  EXPECT_EQ(readAll(box.receivedFolder() / "nota.txt"), "already here");
  EXPECT_EQ(readAll(box.receivedFolder() / "nota (2).txt"), "second");
}

TEST(AgentSandbox, ListingsShowTheFolderAndItsWayUp) {
  testsupport::TempDir dir;
  Sandbox box(dir.file("pc"));
  fs::create_directories(box.root() / "Desktop" / "b-pasta");
  writeFile(box.root() / "Desktop" / "A.txt", "12345");
  writeFile(box.root() / "Desktop" / ".tessary-abc.part", "in transfer");

  auto places = box.places();
  ASSERT_FALSE(places.entries.empty());
  for (const auto& e : places.entries) {
    EXPECT_TRUE(e.dir);
    // Every place offered has to be a path that list() accepts, or the viewer could not open it.
    EXPECT_TRUE(box.list(e.path).has_value()) << e.path;
  }

  auto docs = box.list((box.root() / "Desktop").string());
  ASSERT_TRUE(docs.has_value()) << docs.error();
  EXPECT_EQ(docs->parent, box.root().string());
  // Stops here if entries are lacking, since the checks below index the first two.
  ASSERT_GE(docs->entries.size(), 2u);
  // Folders first, then files by name without regard to case; transfers in progress are hidden.
  EXPECT_EQ(docs->entries[0].name, "b-pasta");
  EXPECT_TRUE(docs->entries[0].dir);
  EXPECT_EQ(docs->entries[1].name, "A.txt");
  EXPECT_EQ(docs->entries[1].size, 5u);
  EXPECT_EQ(docs->entries[1].path, (box.root() / "Desktop" / "A.txt").string());
  EXPECT_EQ(docs->entries[1].mod.size(), 20u);  // 2026-01-02T03:04:05Z
  for (const auto& e : docs->entries) EXPECT_NE(e.name, ".tessary-abc.part");

  // At the top, the way up leads to the places.
  auto top = box.list(box.root().string());
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->parent, "");
}

TEST(AgentSandbox, NothingOutsideTheFolderIsListedOrSent) {
  testsupport::TempDir dir;
  Sandbox box(dir.file("pc"));
  // The sibling's path begins with the same text as the root, "pc" against "pc-other", so
  // comparing paths as plain strings would wrongly count it as inside.
  fs::create_directories(dir.file("pc-other"));
  writeFile(dir.file("pc-other") + "/secret.txt", "no");
  writeFile(dir.file("outside.txt"), "no");
  // Both links sit inside the folder and point out of it, so their own paths look harmless and
  // only resolving them reveals where they lead.
  ASSERT_EQ(::symlink(dir.path().c_str(), (box.root() / "Desktop" / "link-out").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), (box.root() / "Desktop" / "file-out").c_str()), 0);
  std::string root = box.root().string();

  // The messages tell the refusals apart: a relative path is invalid, an existing or climbing path
  // beyond the root is outside, and only paths within the root are reported as missing or as not a
  // folder.
  const std::pair<std::string, std::string> refused[] = {
      {"Documents", "Caminho inválido."},
      {root + "/..", "Esse caminho fica fora das pastas compartilhadas."},
      {root + "/Documents/../..", "Esse caminho fica fora das pastas compartilhadas."},
      {root + "/../pc-other", "Esse caminho fica fora das pastas compartilhadas."},
      {dir.file("pc-other"), "Esse caminho fica fora das pastas compartilhadas."},
      {"/etc", "Esse caminho fica fora das pastas compartilhadas."},
      {"/", "Esse caminho fica fora das pastas compartilhadas."},
      {root + "/Desktop/link-out", "Esse caminho fica fora das pastas compartilhadas."},
      {root + "/Desktop/nada", "Pasta ou arquivo não encontrado."},
      {root + "/Documents/notas.md", "Isso não é uma pasta."},
  };
  for (const auto& [path, error] : refused) {
    auto r = box.list(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  // The target exists in all three cases, through a link, directly and by climbing, so a refusal
  // can't be put down to a missing file.
  for (const std::string& path : {root + "/Desktop/file-out", dir.file("outside.txt"), root + "/../outside.txt"})
    EXPECT_FALSE(box.file(path).has_value()) << path;
  auto notFile = box.file(root + "/Documents");
  ASSERT_FALSE(notFile.has_value());
  EXPECT_EQ(notFile.error(), "Isso não é um arquivo.");
  // The counterpart to the refusals: an ordinary file inside is still accepted.
  EXPECT_TRUE(box.file(root + "/Documents/notas.md").has_value());

  // Links that lead out of the folder are not even shown.
  auto desk = box.list(root + "/Desktop");
  ASSERT_TRUE(desk.has_value());
  for (const auto& e : desk->entries) {
    EXPECT_NE(e.name, "link-out");
    EXPECT_NE(e.name, "file-out");
  }
}

TEST(AgentSandbox, AnEmptyFolderAndAClosedOneWhoseContentsStayHidden) {
  testsupport::TempDir dir;
  Sandbox box(dir.file("pc"));
  std::string docs = (box.root() / "Documents").string();
  auto empty = box.list(docs + "/Projetos antigos");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->entries.empty());

  // Shown in its folder, closed to listings and downloads, and so is everything below it.
  auto listing = box.list(docs);
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(std::any_of(listing->entries.begin(), listing->entries.end(),
                          [](const agent::Entry& e) { return e.name == "Privado" && e.dir; }));
  // Made directly on disk, around the sandbox, so the nested folder really exists and its refusal
  // is not for a missing path.
  fs::create_directories(box.root() / "Documents" / "Privado" / "mais");
  EXPECT_EQ(box.list(docs + "/Privado").error(), "Acesso negado.");
  EXPECT_EQ(box.list(docs + "/Privado/mais").error(), "Acesso negado.");
  EXPECT_EQ(box.file(docs + "/Privado/senhas.txt").error(), "Acesso negado.");

  // A file or folder without its owner's read permission is closed too, whoever runs the simulator.
  writeFile(box.root() / "Desktop" / "trancado.txt", "x");
  // Leaves write permission only. A process run as root could still open such a file, so the
  // refusal has to come from looking at the permission bits, not from trying to read.
  fs::permissions(box.root() / "Desktop" / "trancado.txt", fs::perms::owner_write);
  EXPECT_EQ(box.file((box.root() / "Desktop" / "trancado.txt").string()).error(), "Acesso negado.");
  fs::permissions(box.root() / "Desktop" / "trancado.txt", fs::perms::owner_all);
}

TEST(AgentSandbox, FilesMadeOnDemandStayInsideAndHashAsReported) {
  testsupport::TempDir dir;
  Sandbox box(dir.file("pc"));
  // The odd 5 bytes beyond 3 MiB keep the size from being a multiple of any even block, so a last
  // partial block must be written and hashed too.
  auto made = box.makeFile("Downloads/grande/video.bin", 3 * 1024 * 1024 + 5);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->path, box.root() / "Downloads" / "grande" / "video.bin");
  std::string content = readAll(made->path);
  ASSERT_EQ(content.size(), 3u * 1024 * 1024 + 5);
  // The hash is computed afresh from the bytes read back, so the reported one must describe what
  // is on disk. 32 bytes give 64 hex digits, plus one for the closing null.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_EQ(made->sha256, hex);
  // The same size, the same bytes; not a run of one value.
  EXPECT_EQ(box.makeFile("Desktop/outro.bin", content.size())->sha256, made->sha256);
  EXPECT_NE(content.find_first_not_of(content[0]), std::string::npos);
  // Size 0 must still create the file, as file_size() throws when there is none.
  EXPECT_EQ(fs::file_size(box.makeFile("Desktop/vazio.bin", 0)->path), 0u);

  // The link leads to the folder above the root, so "Desktop/fora/x.bin" would land beside "pc" if
  // links were followed.
  ASSERT_EQ(::symlink(dir.path().c_str(), (box.root() / "Desktop" / "fora").c_str()), 0);
  for (const std::string& bad : {std::string("../fora.bin"), std::string("Desktop/../../fora.bin"), dir.file("abs.bin"),
                                 std::string("Desktop/fora/x.bin"), std::string("")}) {
    EXPECT_FALSE(box.makeFile(bad, 10).has_value()) << bad;
  }
  // A refusal must also leave nothing behind: both climbing paths above would have ended at this
  // same "fora.bin" next to the root.
  EXPECT_FALSE(fs::exists(dir.file("x.bin")));
  EXPECT_FALSE(fs::exists(dir.file("fora.bin")));
}

}  // namespace
