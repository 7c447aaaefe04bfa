#include <gtest/gtest.h>

#include <set>

#include "assets.h"
#include "assets_data.h"
#include "content_types.h"

namespace {

using content_types::Table;

std::string lookup(const Table& t, const std::string& ext) {
  for (auto& [e, type] : t)
    if (e == ext) return type;
  return {};
}

TEST(ContentTypes, BuiltinCoversTheServedFolder) {
  const Table& b = content_types::builtin();
  EXPECT_EQ(lookup(b, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(lookup(b, ".css"), "text/css; charset=utf-8");
  EXPECT_EQ(lookup(b, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(lookup(b, ".png"), "image/png");
  EXPECT_EQ(lookup(b, ".txt"), "text/plain; charset=utf-8");
  // Fonts are left to the system: without a registration they are served as octet-stream.
  EXPECT_EQ(lookup(b, ".woff2"), "");
  std::set<std::string> seen;
  for (auto& [ext, type] : b) {
    EXPECT_TRUE(seen.insert(ext).second) << "duplicate " << ext;
    EXPECT_EQ(ext[0], '.');
    EXPECT_NE(type.find('/'), std::string::npos) << ext;
    if (type.rfind("text/", 0) == 0) {
      EXPECT_NE(type.find("charset=utf-8"), std::string::npos) << ext;
    }
  }
}

TEST(ContentTypes, RegistrationsTakeOverWithTheirRules) {
  const Table builtin = {{".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
                         {".png", "image/png"}};
  const Table registered = {
      {".png", "image/x-png"},
      {".woff2", "font/woff2"},
      {".html", "text/html"},                       // a charset is added to text types
      {".csv", "text/csv; charset=iso-8859-1"},     // an existing charset stays
      {".md", "text/markdown; variant=GFM"},        // other parameters stay
      {".js", "text/plain"},                        // ignored: scripts keep a script type
      {".js", "text/plain; charset=utf-8"},         // ignored as well
      {".JS", "TEXT/PLAIN"},                        // in any spelling
      {".bad", "not a type"},                       // malformed: skipped
      {".bad2", "text/"},
      {"", "image/png"},
  };
  Table merged = content_types::merge(builtin, registered);
  EXPECT_EQ(lookup(merged, ".png"), "image/x-png");
  EXPECT_EQ(lookup(merged, ".woff2"), "font/woff2");
  EXPECT_EQ(lookup(merged, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(lookup(merged, ".csv"), "text/csv; charset=iso-8859-1");
  EXPECT_EQ(lookup(merged, ".md"), "text/markdown; variant=GFM; charset=utf-8");
  EXPECT_EQ(lookup(merged, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(lookup(merged, ".bad"), "");
  EXPECT_EQ(lookup(merged, ".bad2"), "");

  // A script registered under a script type does take over.
  Table js = content_types::merge(builtin, {{".js", "application/javascript"}});
  EXPECT_EQ(lookup(js, ".js"), "application/javascript");
}

TEST(ContentTypes, ExtensionIsFromTheLastDotOfTheLastSegment) {
  EXPECT_EQ(content_types::extensionOf("app.js"), ".js");
  EXPECT_EQ(content_types::extensionOf("fonts/Inter.woff2"), ".woff2");
  EXPECT_EQ(content_types::extensionOf("a.b/c"), "");
  EXPECT_EQ(content_types::extensionOf("archive.tar.gz"), ".gz");
  EXPECT_EQ(content_types::extensionOf("LICENSE"), "");
  EXPECT_EQ(content_types::extensionOf("trailing."), ".");
  // Lookups fall back to lower case.
  EXPECT_EQ(content_types::forExtension(".HTML"), "text/html; charset=utf-8");
}

TEST(Assets, NamesComeFromTheCleanedPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "index.html"},          {"", "index.html"},
      {"/index.html", "index.html"}, {"/session/", "session"},
      {"//a//b/", "a/b"},           {"/a/./b/../c", "a/c"},
      {"/../../etc/passwd", "etc/passwd"},
  };
  for (auto& [path, name] : cases) EXPECT_EQ(assets::nameForPath(path), name) << path;
}

TEST(Assets, EveryEmbeddedFileIsFound) {
  ASSERT_GT(assets::kFileCount, 0u);
  for (std::size_t i = 0; i < assets::kFileCount; ++i) {
    auto& f = assets::kFiles[i];
    auto bytes = assets::find(f.name);
    ASSERT_TRUE(bytes) << f.name;
    EXPECT_EQ(bytes->size(), f.size);
  }
  EXPECT_TRUE(assets::find("index.html"));
  EXPECT_FALSE(assets::find("session"));   // folders are not files
  EXPECT_FALSE(assets::find("/index.html"));
}

}  // namespace
