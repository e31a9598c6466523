// The path plugin's text operations.
#include "window/path_commands.h"

#include <gtest/gtest.h>

namespace kestro::plugins {
namespace {

TEST(PathCommands, NormalizeAndJoin) {
  const std::pair<const char*, const char*> normalized[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"a/b/../../../c", "../c"},
      {"./x/", "x"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_path(in), out) << in;
  EXPECT_EQ(join_paths({"/home/u", "docs", "../notes.txt"}), "/home/u/notes.txt");
  EXPECT_EQ(join_paths({"a", "/etc", "x"}), "/etc/x");
  EXPECT_EQ(join_paths({"", "a", ""}), "a");
  EXPECT_EQ(join_paths({}), ".");
  EXPECT_TRUE(is_absolute_path("/x"));
  EXPECT_FALSE(is_absolute_path("x/y"));
}

TEST(PathCommands, NamesOfAPath) {
  EXPECT_EQ(*dirname_of("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(*dirname_of("/a/"), "/");
  EXPECT_EQ(*dirname_of("a//b"), "a");
  EXPECT_EQ(*dirname_of("a"), "");
  EXPECT_EQ(dirname_of("/").error().message, "the path \"/\" has no parent");
  EXPECT_EQ(*basename_of("/a/b/report.pdf", std::nullopt), "report.pdf");
  EXPECT_EQ(*basename_of("/a/b/report.pdf", ".pdf"), "report");
  EXPECT_EQ(*basename_of("/a/b/", std::nullopt), "b");
  EXPECT_EQ(*basename_of(".pdf", ".pdf"), ".pdf");
  EXPECT_FALSE(basename_of("/", std::nullopt).has_value());
  EXPECT_FALSE(basename_of("a/..", std::nullopt).has_value());
  EXPECT_EQ(*extname_of("/a/b.tar.gz"), "gz");
  EXPECT_EQ(extname_of("/a/.bashrc").error().message, "the path \"/a/.bashrc\" has no extension");
  EXPECT_FALSE(extname_of("/a.d/b").has_value());
}

}  // namespace
}  // namespace kestro::plugins
