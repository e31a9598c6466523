/*
 * Checks the archive layer against fixture files: exact-name lookup, limits, damaged and encrypted
 * members, input that is no archive, and the inflate budget. The first tests run their checks on a
 * memory view and on a file descriptor, since the two take different paths through the read
 * callback. The budget tests depend on call order, because every read on one archive adds to the
 * same total.
 */
#include "extractor_formats/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "extractor_formats/document_kinds.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

// Twelve characters a hundred times make 1,200 bytes, the size the budget arithmetic below counts
// on.
std::string member_text() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "member text ";
  return text;
}

// Runs `check` on the archive opened from memory and from an open file.
template <class Check>
void for_both_sources(const std::string& name, Check check) {
  // Must stay alive through the first check, as the archive only views these bytes; likewise the
  // descriptor is closed only after the second check.
  const std::string bytes = fixture_bytes(name);
  auto in_memory = ZipArchive::open(std::string_view(bytes));
  ASSERT_TRUE(in_memory) << name;
  check(*in_memory, "memory");
  const int fd = ::open(fixture(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto from_file = ZipArchive::open(OpenFile{fd});
  ASSERT_TRUE(from_file) << name;
  check(*from_file, "file");
  ::close(fd);
}

TEST(ZipArchive, MembersByExactNameInEveryMethod) {
  for_both_sources("layer/methods.zip", [](ZipArchive& zip, const char* source) {
    for (const char* name : {"stored.txt", "deflate.txt", "bzip2.txt", "xz.txt", "zstd.txt"}) {
      EXPECT_EQ(read_zip_bytes(zip, name, 1 << 20), member_text()) << source << " " << name;
      EXPECT_EQ(read_zip_text(zip, name), member_text()) << source << " " << name;
    }
    // Names match exactly: case counts, and a missing member is nothing.
    EXPECT_EQ(read_zip_bytes(zip, "Deflate.txt", 100), "other case") << source;
    // The fixture has both "deflate.txt" and "Deflate.txt", so a lookup that ignored case would
    // return one of them here.
    EXPECT_EQ(read_zip_bytes(zip, "DEFLATE.TXT", 100), std::nullopt) << source;
    EXPECT_EQ(read_zip_bytes(zip, "deflate", 100), std::nullopt) << source;
    // The caller's limit.
    EXPECT_EQ(read_zip_bytes(zip, "xz.txt", 11), "member text") << source;
    // A limit of 0 still finds the member: an empty string, as opposed to nullopt for a missing
    // one.
    EXPECT_EQ(read_zip_bytes(zip, "xz.txt", 0), "") << source;
    // Text reads repair what is not UTF-8.
    EXPECT_EQ(read_zip_text(zip, "latin1.txt"), "caf\xEF\xBF\xBD") << source;
  });
}

TEST(ZipArchive, DamagedAndEncryptedMembersAreMissing) {
  for_both_sources("layer/damaged.zip", [](ZipArchive& zip, const char* source) {
    EXPECT_EQ(read_zip_bytes(zip, "whole.txt", 100), "whole member") << source;
    EXPECT_EQ(read_zip_bytes(zip, "broken.txt", 1 << 20), std::nullopt) << source;
  });
  for_both_sources("layer/encrypted.zip", [](ZipArchive& zip, const char* source) {
    EXPECT_EQ(read_zip_bytes(zip, "secret.txt", 1 << 20), std::nullopt) << source;
  });
}

TEST(ZipArchive, WhatIsNoArchive) {
  for (std::string_view bytes :
       {std::string_view(""), std::string_view("PK\x03\x04"), std::string_view("PK\x03\x04 truncated local header"),
        std::string_view("plain text")}) {
    EXPECT_FALSE(ZipArchive::open(bytes)) << bytes;
  }
  // An archive cut short loses its directory.
  const std::string whole = fixture_bytes("layer/methods.zip");
  // The record that locates the central directory sits at the very end and takes at least 22
  // bytes, so losing 30 removes part of it.
  EXPECT_FALSE(ZipArchive::open(std::string_view(whole).substr(0, whole.size() - 30)));
}

TEST(ZipArchive, HugeContentTypesAreSniffedAfterOneMebibyte) {
  // "[Content_Types].xml" inflates to 1 GiB of zeros.
  const std::string bytes = fixture_bytes("hostile/content-types-1g.docx");
  auto zip = ZipArchive::open(std::string_view(bytes));
  ASSERT_TRUE(zip);
  const auto head = read_zip_bytes(*zip, "[Content_Types].xml", 1 << 20);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), std::size_t{1} << 20);
  // Shows that inflation stops at the caller's limit instead of expanding the member and cutting
  // it afterwards.
  EXPECT_LE(zip->inflated_bytes(), std::uint64_t{1} << 20);
  // The sniffer gets the raw bytes, not this archive, so its reads do not touch the count checked
  // above.
  EXPECT_EQ(sniff_document_kind(std::string_view(bytes)), std::nullopt);
}

TEST(ZipArchive, SharedKernelStopsAtTheInflateBudget) {
  // 1,000 entries whose deflate streams all run into one 64 MiB kernel:
  // each inflates to a little more than 64 MiB.
  const std::string bytes = fixture_bytes("hostile/overlap-1000.zip");
  auto zip = ZipArchive::open(std::string_view(bytes));
  ASSERT_TRUE(zip);
  constexpr std::size_t kKernel = std::size_t{64} << 20;
  int whole = 0;
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%04d", i);
    // The limit is twice the kernel, so it never cuts a member short and only the budget can stop
    // a read.
    const auto member = read_zip_bytes(*zip, name, 2 * kKernel);
    if (member) {
      EXPECT_GT(member->size(), kKernel) << name;
      ++whole;
    }
    EXPECT_LE(zip->inflated_bytes(), kInflateBudget);
  }
  // The budget is 256 MiB, or four times 64 MiB, and each member is slightly larger than 64 MiB.
  // Three fit, the fourth uses up the rest and is dropped, and every later read is refused at
  // once.
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(zip->inflated_bytes(), kInflateBudget);
}

TEST(ZipArchive, ReadsPastTheBudgetAreMissing) {
  const std::string bytes = fixture_bytes("layer/methods.zip");
  // After 1,200 and 10 bytes, 290 remain. The third read takes those and finds more data, which
  // marks the archive exhausted, so even the 10-byte member that was readable before now gives
  // nothing.
  auto zip = ZipArchive::open(std::string_view(bytes), 1500);
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_zip_bytes(*zip, "stored.txt", 1 << 20), member_text());  // 1,200 bytes
  EXPECT_EQ(read_zip_bytes(*zip, "Deflate.txt", 1 << 20), "other case");
  EXPECT_EQ(read_zip_bytes(*zip, "deflate.txt", 1 << 20), std::nullopt);  // would pass 1,500
  EXPECT_EQ(read_zip_bytes(*zip, "Deflate.txt", 1 << 20), std::nullopt);  // spent for good
  EXPECT_LE(zip->inflated_bytes(), 1500U);
}

}  // namespace
}  // namespace kestro::extractor
