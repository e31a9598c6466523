/*
 * Checks the two file commands from the outside and the functions beneath them. The command tests
 * lay files out in one temporary folder, call the command by name through invoke with a second
 * folder as home, and compare the answer's exact text, for failures too. Kind detection, cutting
 * and piecewise encoding are called directly, where odd paths and sizes are easier to cover.
 * Encoding is checked against a separate byte-by-byte encoder, and its memory use in a forked
 * child.
 */
#include "extractor_formats/file_commands.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The expected texts show that content can overrule the name: letter.docx is answered as a Word 97
// .doc file, while notes.doc, which holds plain text, is read as text.
TEST(ExtractFileTextCommand, KindsAndFailures) {
  TempDir home;
  TempDir files;
  const fs::path letter = files / "letter.docx";
  fs::copy_file(fixture("ole/letter.docx"), letter);
  const fs::path budget = files / "budget.xlsx";
  fs::copy_file(fixture("ole/budget.xlsx"), budget);
  const std::string notes_text = "Meeting notes: " + std::string(40, 'n') + " and 12345 more";
  testing::write_file(files / "notes.doc", notes_text);
  testing::write_file(files / "x.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b", 10));
  fs::create_directories(files / "Plain Folder");
  const fs::path readme = files / "Plain Folder" / "README";
  testing::write_file(readme, std::string(40, 'r'));
  testing::write_file(files / "bad.txt", "ok \xC3\x28 end");
  testing::write_file(files / "empty.csv", "");
  // A path without any dot becomes its own kind, which the README case expects to see in full. A
  // dot in a parent folder would start the kind there instead, as "/da.ta/README" gives
  // "ta/readme".
  ASSERT_EQ(readme.string().find('.'), std::string::npos) << "the temporary folder's path holds a dot";

  struct Case {
    fs::path path;
    bool ok;
    std::string text;
  };
  std::string lowered_readme = readme.string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : lowered_readme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // In bad.txt the byte C3 opens a two-byte sequence that 28 cannot continue, so C3 alone becomes
  // U+FFFD and 28 stays as "(". An empty file is a success with empty text, unlike a missing one.
  const Case cases[] = {
      {letter, false, "no reader for Word 97\u20132003 documents (.doc)"},
      {budget, false, "This Office file is password-protected"},
      {files / "notes.doc", true, notes_text},
      {files / "x.bin", false, "No text extractor for .bin files"},
      {readme, false, "No text extractor for ." + lowered_readme + " files"},
      {files / "bad.txt", true, "ok \xEF\xBF\xBD( end"},
      {files / "empty.csv", true, ""},
      {files / "missing.txt", false,
       "Cannot read file " + (files / "missing.txt").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const Answer a = invoke(home, "extract_file_text", c.path);
    EXPECT_EQ(a.ok, c.ok) << c.path << ": " << a.text;
    EXPECT_EQ(a.text, c.text) << c.path;
  }
}

TEST(ReadFileBase64Command, EncodesAndRefusesOddFiles) {
  TempDir home;
  TempDir files;
  testing::write_file(files / "abc", "abc");
  testing::write_file(files / "empty", "");
  // FB FF 00 splits into the six-bit values 62, 63, 60 and 0, giving "+/8A", so both symbols of
  // the alphabet occur. The lone 01 gives "AQ==", and the zero byte shows that the data is not cut
  // like a C string.
  testing::write_file(files / "bytes", std::string("\xFB\xFF\x00\x01", 4));
  const fs::path fifo = files / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = files / "big.txt";
  testing::write_file(sparse, "");
  // Sets the length without writing data, so a file over the 512 MiB limit costs the test almost
  // nothing.
  fs::resize_file(sparse, std::uintmax_t{1} << 30);

  EXPECT_EQ(invoke(home, "read_file_base64", files / "abc").text, "YWJj");
  EXPECT_EQ(invoke(home, "read_file_base64", files / "empty").text, "");
  EXPECT_EQ(invoke(home, "read_file_base64", files / "bytes").text, "+/8AAQ==");

  // Refused at once: neither waits for a writer nor reads a gigabyte.
  for (const char* command : {"read_file_base64", "extract_file_text"}) {
    const Answer from_fifo = invoke(home, command, fifo);
    EXPECT_FALSE(from_fifo.ok);
    EXPECT_EQ(from_fifo.text, "Cannot read file " + fifo.string() + ": not a regular file") << command;
    const Answer from_sparse = invoke(home, command, sparse);
    EXPECT_FALSE(from_sparse.ok);
    EXPECT_EQ(from_sparse.text, "Cannot read file " + sparse.string() + ": the file is larger than 512 MiB") << command;
  }
}

// Plain base64 (with padding), one byte at a time: the reference.
std::string reference_base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    out += kAlphabet[b(0) >> 2];
    out += kAlphabet[((b(0) & 3) << 4) | (b(1) >> 4)];
    out += kAlphabet[((b(1) & 15) << 2) | (b(2) >> 6)];
    out += kAlphabet[b(2) & 63];
  }
  // One or two bytes are left over. The missing bits count as zero and "=" fills the group to four
  // characters: "a" (0x61) gives the values 24 and 16, hence "YQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned char b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

TEST(ReadFileBase64, FilesAroundThePieceSizeEncodeAsOneText) {
  TempDir files;
  constexpr std::size_t kPiece = 3 * 64 * 1024;
  // The sizes end the last piece in each possible way: kPiece fills it exactly, kPiece + 1 leaves
  // one byte and two "=", kPiece + 2 leaves two bytes and one "=". Padding inside the text or a
  // lost piece would differ from the reference.
  for (const std::size_t size : {kPiece - 1, kPiece, kPiece + 1, kPiece + 2, 2 * kPiece + 2, std::size_t{5}}) {
    std::string bytes(size, '\0');
    // The i / 7 term keeps the pieces from being alike: the second starts with 182, the first with
    // 0. With i * 131 alone both would be equal, and a piece encoded twice would go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const fs::path path = files / ("f" + std::to_string(size));
    testing::write_file(path, bytes);
    auto encoded = read_file_base64(path.string());
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(*encoded, reference_base64(bytes)) << size;
  }
}

// A 400 MB file takes its encoding (533 MB) and little more: measured as the
// peak resident size of a child process that only encodes it.
TEST(ReadFileBase64, ALargeFileIsEncodedInBoundedMemory) {
  TempDir files;
  const fs::path big = files / "big.bin";
  constexpr std::uintmax_t kSize = 400ull * 1000 * 1000;
  testing::write_file(big, "");
  fs::resize_file(big, kSize);
  // Peak memory is kept per process and never falls, so a child of its own keeps the other tests'
  // usage in this program out of the figure.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto encoded = read_file_base64(big.string());
    ::_exit(encoded && encoded->size() == 4 * ((kSize + 2) / 3) ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Linux reports ru_maxrss in KiB. The encoding takes 533,333,336 bytes, about 509 MiB, so a
  // second full copy of it would come to about 1,017 MiB and break the limit.
  const long peak_mib = usage.ru_maxrss / 1024;
  std::printf("read_file_base64 of a 400 MB file: peak resident %ld MiB\n", peak_mib);
  EXPECT_LT(peak_mib, 1000);
}

// The limit of 8,000 counts characters, not bytes: exactly 8,000 pass unchanged, one more brings
// the marker, and 5,000 three-byte characters pass although they take 15,000 bytes.
TEST(ExtractFileTextCommand, CutsTheTextForContext) {
  TempDir home;
  TempDir files;
  std::string exact;
  for (int i = 0; i < 8000; ++i) exact += static_cast<char>('a' + i % 26);
  testing::write_file(files / "exact.txt", exact);
  testing::write_file(files / "over.txt", exact + "Z");
  std::string cjk;
  for (int i = 0; i < 5000; ++i) cjk += "\xE4\xB8\xAD";  // 中: 15,000 bytes
  testing::write_file(files / "cjk.txt", cjk);

  EXPECT_EQ(invoke(home, "extract_file_text", files / "exact.txt").text, exact);
  EXPECT_EQ(invoke(home, "extract_file_text", files / "over.txt").text,
            exact + "\n\n[... file truncated to 8,000 characters for context ...]");
  EXPECT_EQ(invoke(home, "extract_file_text", files / "cjk.txt").text, cjk);
}

// A name that only begins with a dot has no extension, so the whole path is used and cut after its
// last dot: ".bashrc" gives "bashrc" and ".." gives nothing. Lower-casing covers letters beyond
// ASCII.
TEST(FileCommands, KindFromPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/x/Report.PDF", "pdf"},
      {"/x/archive.tar.GZ", "gz"},
      {"/data/README", "/data/readme"},
      {"/da.ta/README", "ta/readme"},
      {"/x/.bashrc", "bashrc"},
      {"/x/..", ""},
      {"/x/name.", ""},
      {"/x/\xC3\x84RGER.\xC3\x84X", "\xC3\xA4x"},
      {"notes.doc", "doc"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(kind_from_path(path), kind) << path;
}

TEST(FileCommands, CutForContextCountsCodePoints) {
  std::string euro;
  for (int i = 0; i < 8001; ++i) euro += "\xE2\x82\xAC";
  // 8,001 characters of three bytes are one too many. The cut must fall after byte 24,000, between
  // two characters, with the marker right behind it.
  const std::string cut = cut_for_context(euro);
  EXPECT_EQ(cut.substr(0, 24000), euro.substr(0, 24000));
  EXPECT_EQ(cut.substr(24000), kFileTextMarker);
  EXPECT_EQ(cut_for_context(""), "");
}

}  // namespace
}  // namespace kestro::extractor
