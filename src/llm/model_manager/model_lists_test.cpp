/*
 * Checks the list helpers on literal JSON, name lists and a prepared folder listing, with no
 * server or disk involved. Entries are compared as dumped text, which pins member order and number
 * format as well as values. The name and size cases run from tables, and each failure prints the
 * input concerned.
 */
#include "llm/model_manager/model_lists.h"

#include <gtest/gtest.h>

namespace kestro::llm {
namespace {
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the argument must be valid JSON.
std::string entry_of(std::string_view element) { return local_model_entry_json(*json::parse(element)).dump(); }

TEST(ModelListEntry, MembersInByteOrderWithFallbacks) {
  EXPECT_EQ(entry_of(R"({"name":"m","size":1610612736})"),
            R"({"modified_at":"","name":"m","size_bytes":1610612736,"size_gb":1.5})");
  // Members the entry does not use, here digest and details, are left out.
  EXPECT_EQ(entry_of(R"({"name":"llama3:8b","size":2147483648,"modified_at":"2024-05-01T10:00:00Z",)"
                     R"("digest":"abc","details":{"family":"llama"}})"),
            R"({"modified_at":"2024-05-01T10:00:00Z","name":"llama3:8b","size_bytes":2147483648,)"
            R"("size_gb":2.0})");
  // Each member has the wrong type or range and falls back on its own; a negative size becomes 0
  // because it does not fit an unsigned number.
  EXPECT_EQ(entry_of(R"({"name":5,"size":-5,"modified_at":7})"),
            R"({"modified_at":"","name":"","size_bytes":0,"size_gb":0.0})");
  EXPECT_EQ(entry_of(R"({"name":"m","size":2.5})"), R"({"modified_at":"","name":"m","size_bytes":0,"size_gb":0.0})");
  EXPECT_EQ(entry_of(R"({"size":"12"})"), R"({"modified_at":"","name":"","size_bytes":0,"size_gb":0.0})");
  // An element that is not an object still yields a complete entry.
  EXPECT_EQ(entry_of("null"), R"({"modified_at":"","name":"","size_bytes":0,"size_gb":0.0})");
}

TEST(ModelListEntry, SizeRoundsToTwoDecimals) {
  // 5368709 bytes are just under 0.5 hundredths and round to 0, while 5368710 are just over and
  // give 0.01. UINT64_MAX becomes 2^64 as a double, and 2^64 / 2^30 is 17179869184.
  const struct {
    std::uint64_t bytes;
    std::string_view written;
  } cases[] = {
      {0, "0.0"},          {1000000000, "0.93"},
      {1610612736, "1.5"}, {5368709, "0.0"},  // half a hundredth of a GiB is 5368709.12 bytes
      {5368710, "0.01"},   {10737418, "0.01"},
      {4294967296, "4.0"}, {UINT64_MAX, "17179869184.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f64(size_gb(c.bytes)), c.written) << c.bytes;
  }
}

TEST(ModelNames, InstalledAndMissing) {
  const std::vector<std::string> installed = {"llama3:8b", "nomic-embed-text:latest", "qwen"};
  // The match runs one way: "qwen" installed does not satisfy "qwen:latest". The empty name is a
  // prefix of everything, yet no installed name has a colon at index 0.
  const struct {
    std::string_view name;
    bool contained;
  } cases[] = {
      {"llama3", true}, {"llama3:8b", true}, {"nomic-embed-text", true}, {"qwen", true}, {"llama3:70b", false},
      {"llama", false}, {"Llama3", false},   {"qwen:latest", false},     {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_list_contains(installed, c.name), c.contained) << c.name;
  }
  EXPECT_FALSE(model_list_contains({}, "llama3"));

  const std::vector<std::string> required = {"llama3", "nomic-embed-text"};
  EXPECT_TRUE(filter_missing_models(required, installed).empty());
  // "llama3x" starts with the required name but lacks the colon, so "llama3" stays missing.
  const std::vector<std::string> only_prefix = {"llama3x", "nomic-embed-text"};
  EXPECT_EQ(filter_missing_models(required, only_prefix), std::vector<std::string>{"llama3"});
  const std::vector<std::string> twice = {"gemma", "gemma"};
  EXPECT_EQ(filter_missing_models(twice, {}), twice);
}

TEST(ModelNames, OnlyTextNamesAreCollected) {
  // The number, the bare string, the empty object and null each lack a text name and drop out
  // without leaving a gap.
  const auto models = *json::parse(R"([{"name":"a:latest","size":1},{"name":5},"b",{},null,{"name":"c"}])");
  EXPECT_EQ(collect_model_names(*models.if_array()), (std::vector<std::string>{"a:latest", "c"}));
}

TEST(BlobEntries, ReadableEntriesWithTheirLastWrite) {
  // Converts to file clock time, the reverse of what the collector does, so the expected values
  // can be written as system times.
  const auto at = [](std::chrono::seconds s) { return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(s)); };
  std::vector<Result<backup::FolderEntry>> entries;
  entries.emplace_back(backup::FolderEntry{"/blobs/sha256-ab-partial", at(1000s), 10});
  entries.emplace_back(fail("cannot read /blobs/x"));
  // The lone byte C3 opens a two-byte UTF-8 sequence that never completes, so it comes back as
  // U+FFFD, the bytes EF BF BD.
  entries.emplace_back(backup::FolderEntry{"/blobs/n\xC3", at(5s), 1});
  auto listing = backup::listing_of(std::move(entries));
  EXPECT_EQ(collect_blob_entries(*listing),
            (std::vector<BlobEntry>{{"sha256-ab-partial", SystemTime(1000s)}, {"n\xEF\xBF\xBD", SystemTime(5s)}}));
}

}  // namespace
}  // namespace kestro::llm
