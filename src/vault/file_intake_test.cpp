/*
 * Checks classification, hashing and extraction on real files in temporary directories. The
 * program replaces the global operator new so that a test can bound the largest single buffer
 * requested while a file is handled, which shows that big files are not loaded whole. Digests are
 * compared with those of b3sum, and recognition probes are replaced by ones that count their calls
 * or give a telltale answer.
 */
#include "vault/file_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "extractor_formats/extract_worker.h"
#include "extractor_formats/pdf_reader.h"
#include "tests/support/digest.h"
#include "tests/support/temp_dir.h"

// The allocation hook: this test program's own operator new, which notes
// the largest buffer asked for while a test watches.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

// Keeps a running maximum without a lock, since other threads may allocate too. A failed exchange
// reloads `seen`, so the loop ends once this size is stored or a larger one is already there. It
// must not allocate itself, or it would call back into operator new.
void note_allocation(std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  note_allocation(size);
  // malloc(0) may return null, which the callers would take for lack of memory, so a request for
  // nothing gets one byte.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Replacing the global operators catches allocations made inside the library and the standard
// containers, not just those written in this file. The throwing forms must report failure by
// bad_alloc, while the nothrow forms below hand back the null.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// The memory comes from malloc, so each replaced delete has to release it with free. Leaving one
// form out could pair this malloc with another allocator's release.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;
using testing::b3sum;
using testing::TempDir;
using testing::write_file;

// Watches the allocations of its scope; largest() is the biggest buffer.
class AllocationWatch {
 public:
  AllocationWatch() {
    // Reset before watching starts; in the other order an allocation noted in between would be
    // lost. The record is global, so two watches must not overlap.
    g_largest = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  std::size_t largest() const { return g_largest.load(); }
};

const fs::path kFixtures = KESTRO_EXTRACTION_FIXTURES;

// A file of `size` bytes that holds no data blocks.
void make_sparse_file(const fs::path& path, std::uint64_t size) {
  // Extending an empty file by ftruncate leaves a hole that reads as zeros, so a 1 GiB file takes
  // hardly any disk space. The ASSERT macros return from this helper alone, which is why it is a
  // void function and the calling test goes on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

struct Classified {
  std::string name;
  std::optional<std::string> kind;
};

TEST(ClassifyVaultFile, KindsByContentThenExtensionAndTheTally) {
  TempDir dir;
  const fs::path& d = dir.path();
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
  const std::string html = "<!DOCTYPE html><html><body><p>Hello</p></body></html>";
  // The 8191 letters put the first byte of "é" in the last place of the 8192-byte probe. The probe
  // ends in half a character, and the file must still be taken for text.
  std::string readme(8191, 'a');
  readme += "é and more text after the cut";
  fs::create_directories(d / "empty");
  fs::create_directories(d / "nul");
  fs::create_directories(d / "binary");

  write_file(d / "Thumbs.db", "clutter");
  write_file(d / "THUMBS.DB", "clutter");
  write_file(d / ".DS_Store", "clutter");
  write_file(d / "Desktop.ini", "clutter");
  write_file(d / "report.txt", pdf);
  write_file(d / "data.pdf", html);
  // The name says .docx but the bytes are those of an older Word document, so the content verdict
  // refuses it although "docx" is a listed extension.
  fs::copy_file(kFixtures / "ole" / "letter.docx", d / "letter.docx");
  write_file(d / "README", readme);
  write_file(d / "empty" / "README", "");
  // The length is given because a plain literal would end at the NUL: 4 letters, the NUL and 4
  // more letters make 9.
  write_file(d / "nul" / "README", std::string("text\0more", 9));
  write_file(d / ".gitignore", "build/\n*.o\n");
  write_file(d / "binary" / ".gitignore", std::string("\xff\xfe\x00\x01", 4));
  write_file(d / "Notes.MD", "# Notes\n");
  write_file(d / "archive.tar.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  write_file(d / "main.CPP", "int main() {}\n");
  write_file(d / "trailing.", "text");

  // The last entry is never written to disk: its kind comes from the extension alone. ".gitignore"
  // counts as a name without an extension, so its two copies are told apart by their bytes.
  const std::vector<Classified> expected = {
      {"Thumbs.db", std::nullopt},
      {"THUMBS.DB", std::nullopt},
      {".DS_Store", std::nullopt},
      {"Desktop.ini", std::nullopt},
      {"report.txt", "pdf"},
      {"data.pdf", "html"},
      {"letter.docx", std::nullopt},
      {"README", "txt"},
      {"empty/README", std::nullopt},
      {"nul/README", std::nullopt},
      {".gitignore", "txt"},
      {"binary/.gitignore", std::nullopt},
      {"Notes.MD", "md"},
      {"archive.tar.gz", std::nullopt},
      {"main.CPP", "cpp"},
      {"trailing.", std::nullopt},
      {"missing.json", "json"},
  };
  UnsupportedFiles tally;
  for (const auto& c : expected) {
    EXPECT_EQ(classify_vault_file(d / c.name, tally), c.kind) << c.name;
  }
  // Six of the files without a kind appear here, in the order they were classified. The four
  // clutter names also have none but must leave no trace in the tally.
  const std::vector<UnsupportedFile> listed = {
      {(d / "letter.docx").string(), "no reader for Word 97–2003 documents (.doc)"},
      {(d / "empty/README").string(), "no reader for files without an extension"},
      {(d / "nul/README").string(), "no reader for files without an extension"},
      {(d / "binary/.gitignore").string(), "no reader for files without an extension"},
      {(d / "archive.tar.gz").string(), "no reader for .gz"},
      {(d / "trailing.").string(), "no reader for ."},
  };
  EXPECT_EQ(tally.count, listed.size());
  EXPECT_EQ(tally.entries, listed);
}

TEST(ClassifyVaultFile, CountsEveryUnsupportedFileAndListsTwoHundred) {
  TempDir dir;
  UnsupportedFiles tally;
  // One file more than the list takes: file200 is counted but not listed, so the last entry stays
  // file199.
  for (int i = 0; i < 201; ++i) {
    const fs::path file = dir.path() / ("file" + std::to_string(i) + ".xyz");
    write_file(file, "x");
    EXPECT_EQ(classify_vault_file(file, tally), std::nullopt);
  }
  EXPECT_EQ(tally.count, 201u);
  ASSERT_EQ(tally.entries.size(), 200u);
  EXPECT_EQ(tally.entries.front(), (UnsupportedFile{(dir.path() / "file0.xyz").string(), "no reader for .xyz"}));
  EXPECT_EQ(tally.entries.back().file, (dir.path() / "file199.xyz").string());

  // A name that is not UTF-8 is listed with U+FFFD for its bad byte.
  UnsupportedFiles odd;
  // The byte E9 opens a three-byte UTF-8 character, but a dot follows, so it is replaced by a
  // single U+FFFD. The extension after it is still found.
  const fs::path bad = dir.path() / std::string("caf\xe9.xyz");
  write_file(bad, "x");
  EXPECT_EQ(classify_vault_file(bad, odd), std::nullopt);
  ASSERT_EQ(odd.entries.size(), 1u);
  EXPECT_EQ(odd.entries[0].file, (dir.path() / "caf\uFFFD.xyz").string());
  EXPECT_EQ(odd.entries[0].reason, "no reader for .xyz");
}

TEST(HashFileBlake3, EqualsB3sumReadingAtMostOneMebibyteAtATime) {
  TempDir dir;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool sparse;
  };
  // The sizes cover no data, a single byte, one byte past a full block so that a second read is
  // needed, and a file 1024 times the block size.
  const std::vector<Case> cases = {
      {"empty", 0, false}, {"one", 1, false}, {"mib-plus-one", (1u << 20) + 1, false}, {"gib", 1ull << 30, true}};
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    if (c.sparse) {
      make_sparse_file(file, c.size);
    } else {
      std::string bytes(c.size, '\0');
      // The values run 17, 148, 28 and so on, and repeat after 251 bytes. That period does not
      // divide the block size, so blocks read twice or out of step would not go unnoticed as they
      // could with a constant filling.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 17) % 251);
      write_file(file, bytes);
    }
    std::optional<std::string> digest;
    std::size_t largest = 0;
    {
      // The inner scope limits the watch to the hashing. b3sum runs after it has ended, so its
      // allocations do not count.
      AllocationWatch watch;
      digest = hash_file_blake3(file);
      largest = watch.largest();
    }
    ASSERT_TRUE(digest) << c.name;
    EXPECT_EQ(*digest, b3sum(file)) << c.name;
    EXPECT_LE(largest, kHashBlockBytes) << c.name;
    // A largest buffer of zero would mean that the hook saw nothing and that the upper bound above
    // proved nothing.
    EXPECT_GT(largest, 0u) << c.name;
  }
}

TEST(HashFileBlake3, AnUnreadableFileHasNoHash) {
  TempDir dir;
  EXPECT_EQ(hash_file_blake3(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(hash_file_blake3(dir.path()), std::nullopt);
  const fs::path fifo = dir.path() / "fifo";
  // A plain blocking open of a fifo waits for a writer, and there is none here, so the next check
  // also shows that the call returns.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(hash_file_blake3(fifo), std::nullopt);
  // Root reads files whatever their permission bits, so the case holds for other users alone.
  if (::geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    write_file(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(hash_file_blake3(locked), std::nullopt);
  }
}

// A probe that counts its calls.
struct CountingProbe {
  // Shared with the probe closure, because the memo keeps its own copy of that closure; a plain
  // int would be counted up in the copy and stay 0 here.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Result<std::string> answer;
  OcrProbeMemo memo() {
    return OcrProbeMemo([calls = calls, answer = answer] {
      ++*calls;
      return answer;
    });
  }
};

TEST(ExtractForIndex, TenScansProbeOnceAndFollowTheProbe) {
  TempDir dir;
  std::vector<fs::path> scans;
  for (int i = 0; i < 10; ++i) {
    scans.push_back(dir.path() / ("scan" + std::to_string(i) + ".pdf"));
    fs::copy_file(kFixtures / "pdf-scan" / "blank.pdf", scans.back());
  }
  const std::string no_renderer = "the PDF renderer is missing";
  struct Case {
    std::string name;
    Result<std::string> probe;
    ExtractOutcome expected;
  };
  const std::vector<Case> cases = {
      {"available", std::string("en-US"), NeedsOcr{}},
      {"unavailable", fail(no_renderer), ExtractFailed{no_renderer}},
  };
  for (const auto& c : cases) {
    // A new counter and memo for each case, so the count of 1 below covers exactly ten scans. The
    // unavailable case shows that a failed answer is remembered as well.
    CountingProbe probe{std::make_shared<int>(0), c.probe};
    OcrProbeMemo memo = probe.memo();
    extractor::ExtractWorker in_process(std::nullopt, {});
    EXPECT_FALSE(memo.probed());
    for (const auto& scan : scans) {
      EXPECT_EQ(extract_for_index(scan, "pdf", kIndexTextCap, memo, in_process), c.expected) << c.name << " " << scan;
    }
    EXPECT_EQ(*probe.calls, 1) << c.name;
  }

  // Other failures never probe.
  CountingProbe probe{std::make_shared<int>(0), std::string("en-US")};
  OcrProbeMemo memo = probe.memo();
  extractor::ExtractWorker in_process(std::nullopt, {});
  write_file(dir.path() / "empty.txt", "");
  write_file(dir.path() / "blank.md", " \n\t\n");
  EXPECT_EQ(extract_for_index(dir.path() / "empty.txt", "txt", kIndexTextCap, memo, in_process),
            ExtractOutcome(ExtractFailed{"File appears to contain no extractable text"}));
  EXPECT_EQ(extract_for_index(dir.path() / "blank.md", "md", kIndexTextCap, memo, in_process),
            ExtractOutcome(ExtractFailed{"File appears to contain no extractable text"}));
  EXPECT_EQ(*probe.calls, 0);
}

TEST(ExtractForIndex, ReadsTextAndGivesTheReadFailuresWithoutThePath) {
  TempDir dir;
  // If the probe were asked, its message would turn up in an outcome; the check of probed() at the
  // end confirms it was not.
  OcrProbeMemo memo([] { return Result<std::string>(fail("never asked")); });
  extractor::ExtractWorker in_process(std::nullopt, {});
  write_file(dir.path() / "notes.txt", "  Hello there.\n");
  // The leading spaces and the line break come back as written: blanks matter for the emptiness
  // test but are not removed.
  EXPECT_EQ(extract_for_index(dir.path() / "notes.txt", "txt", kIndexTextCap, memo, in_process),
            ExtractOutcome(ExtractedText{"  Hello there.\n", {}, false}));

  const fs::path big = dir.path() / "big.txt";
  make_sparse_file(big, 1ull << 30);
  {
    AllocationWatch watch;
    EXPECT_EQ(extract_for_index(big, "txt", kIndexTextCap, memo, in_process),
              ExtractOutcome(ExtractFailed{"Cannot read file: the file is larger than 512 MiB"}));
    // Refused before any of it was read into memory.
    EXPECT_LE(watch.largest(), std::size_t{64} << 10);
  }
  EXPECT_EQ(extract_for_index(dir.path() / "missing.txt", "txt", kIndexTextCap, memo, in_process),
            ExtractOutcome(ExtractFailed{"Cannot read file: No such file or directory"}));
  // A directory with a text extension, so the refusal has to come from the file type and not from
  // the name.
  fs::create_directories(dir.path() / "folder.txt");
  EXPECT_EQ(extract_for_index(dir.path() / "folder.txt", "txt", kIndexTextCap, memo, in_process),
            ExtractOutcome(ExtractFailed{"Cannot read file: not a regular file"}));
  EXPECT_FALSE(memo.probed());
}

TEST(ExtractForIndex, RunsOnTheBlockingPoolAndAnswersOnATaskThread) {
  TempDir dir;
  write_file(dir.path() / "a.md", "# Title\n");
  Runtime runtime;
  OcrProbeMemo memo([] { return Result<std::string>(fail("never asked")); });
  extractor::ExtractWorker in_process(std::nullopt, {});
  // Carries the outcome together with the thread check, which has to be made inside the callback:
  // after get() the test is back on its own thread.
  std::promise<std::pair<ExtractOutcome, bool>> answer;
  ASSERT_TRUE(spawn_extract_for_index(runtime, dir.path() / "a.md", "md", kIndexTextCap, memo, in_process,
                                      [&](ExtractOutcome outcome) {
                                        answer.set_value({std::move(outcome), runtime.on_task_thread()});
                                      }));
  // Waiting here keeps the memo and the worker, which the job holds by reference, alive until the
  // outcome has been delivered.
  auto [outcome, on_task_thread] = answer.get_future().get();
  EXPECT_EQ(outcome, ExtractOutcome(ExtractedText{"# Title\n", {}, false}));
  EXPECT_TRUE(on_task_thread);
}

}  // namespace
}  // namespace kestro::vault
