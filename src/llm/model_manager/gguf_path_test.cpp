/*
 * Covers the three lookup helpers that need no server: scanning a modelfile, matching a tag in the
 * model list, and mapping a digest to a blob file. Real temporary files and scoped environment
 * variables stand behind the path checks.
 */
#include "llm/model_manager/gguf_path.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::llm {
namespace {

using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;
using kestro::testing::write_file;

// Both files exist, so the outcome of a case depends on the form and order of its lines. In the
// third case b wins because it comes first, although a exists as well.
TEST(GgufPath, TheFirstFromLineNamingAnExistingPathWins) {
  TempDir dir;
  const std::string a = (dir / "a.gguf").string();
  const std::string b = (dir / "b.gguf").string();
  write_file(a, "x");
  write_file(b, "x");
  struct Case {
    std::string modelfile;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"FROM " + a + "\n", a},
      {"FROM   " + a + "  \n", a},                      // blanks around the path are trimmed
      {"# comment\r\nFROM " + b + "\r\nFROM " + a, b},  // CR LF lines
      {"FROM llama3.1:8b\nFROM " + a, a},               // a model name is passed over
      {"from " + a, std::nullopt},                      // lower case
      {" FROM " + a, std::nullopt},                     // a blank before FROM
      {"FROM\t" + a, std::nullopt},                     // FROM and a tab
      {"FROM " + a + ".missing", std::nullopt},
      {"FROM ", std::nullopt},
      {"FROM", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(modelfile_gguf_path(c.modelfile), c.path) << c.modelfile;
}

// "nomic-embed-text" must skip the "-v2" entry listed before it and take the ":latest" one, while
// "tiny" matches "tiny:1b". The entry whose name is a number is passed over.
TEST(GgufPath, TagsFallbackMatchesTheTagOrTheTagWithAVersion) {
  auto tags = json::parse(R"({"models":[
      {"name":"nomic-embed-text-v2","digest":"sha256:v2"},
      {"name":"nomic-embed-text:latest","digest":"sha256:latest"},
      {"name":"tiny:1b","digest":"sha256:tiny"},
      {"name":"odd","digest":7},
      {"name":3,"digest":"sha256:three"}]})");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags_digest(*tags, "nomic-embed-text"), "sha256:latest");
  EXPECT_EQ(tags_digest(*tags, "nomic-embed-text-v2"), "sha256:v2");
  EXPECT_EQ(tags_digest(*tags, "tiny:1b"), "sha256:tiny");
  EXPECT_EQ(tags_digest(*tags, "tiny"), "sha256:tiny");
  EXPECT_EQ(tags_digest(*tags, "odd"), std::nullopt) << "a digest that is no text";
  EXPECT_EQ(tags_digest(*tags, "nomic"), std::nullopt);
  // An object in place of the models array gives nothing rather than an error.
  EXPECT_EQ(tags_digest(*json::parse(R"({"models":{}})"), "tiny"), std::nullopt);
}

TEST(GgufPath, BlobsLiveInOllamasModelFolder) {
  // Cleared for the whole test so that a value from the surrounding environment has no part in the
  // results.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  {
    // The blanks around the folder are expected to be trimmed, and this setting takes precedence
    // over HOME.
    ScopedEnv models("OLLAMA_MODELS", " /srv/models\t");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(blob_path("sha256:abc"), std::filesystem::path("/srv/models/blobs/sha256-abc"));
    // A digest never reaches outside the blob folder.
    EXPECT_EQ(blob_path("sha256:../../etc/passwd"), std::nullopt);
    // This digest contains no slash, so it is turned away by its own comparison.
    EXPECT_EQ(blob_path(".."), std::nullopt);
  }
  {
    ScopedEnv models("OLLAMA_MODELS", "   ");  // blank: ignored
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(blob_path("sha256:abc"), std::filesystem::path("/home/u/.ollama/models/blobs/sha256-abc"));
  }
  {
    // With neither variable set there is no model folder, so even a well-formed digest gives no
    // path.
    ScopedEnv models("OLLAMA_MODELS", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(blob_path("sha256:abc"), std::nullopt);
  }
}

}  // namespace
}  // namespace kestro::llm
