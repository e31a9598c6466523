/*
 * Decides whether a file can be indexed and as what kind, hashes its bytes, and gets its text for
 * the index. Content is judged before the name, and the files turned away are tallied in a record
 * the caller lends. The extraction goes through the lent worker, and its outcome is text, a
 * failure reason, or a mark that the PDF needs text recognition. The answer on whether recognition
 * is available is remembered across the files that share a memo.
 */
#include "vault/file_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/blake3.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/document_kinds.h"
#include "extractor_formats/extract_text.h"
#include "extractor_formats/extract_worker.h"
#include "extractor_formats/pdf_reader.h"
#include "ocr/pdf_pages.h"
#include "text/unicode.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;

// System clutter, compared with the lower-cased file name.
constexpr std::array<std::string_view, 3> kSkippedNames = {"thumbs.db", ".ds_store", "desktop.ini"};

// The extensions the vault reads, lower-cased, without the dot.
constexpr std::array<std::string_view, 34> kIndexedExtensions = {
    "c",    "h",                                                                          //
    "md",   "rs",   "ts",   "js",   "py",   "go",   "cs",   "rb",   "sh",                 //
    "txt",  "pdf",  "rtf",  "csv",  "yml",  "tsx",  "cpp",  "sql",  "xls", "odt", "ods",  //
    "odp",  "htm",  "eml",                                                                //
    "docx", "json", "yaml", "toml", "java", "xlsx", "pptx", "epub", "html"};

// Compares exactly, so callers pass names that are already lower-cased.
template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The extension of a file name: the part after its last dot; none when the
// name has no dot, or its only dot leads (".gitignore").
std::optional<std::string_view> extension_of(std::string_view name) {
  // "archive.tar.gz" gives "gz". "trailing." gives an empty extension, which is not the same as
  // none: it goes to the list lookup and not to the text test.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Text that is valid UTF-8 apart from, at most, one incomplete character at
// its very end (where a read cut it).
bool is_text_probe(std::string_view bytes) {
  // A NUL byte is valid UTF-8 but marks binary data here. Empty input is refused too, which covers
  // a failed read as well as an empty file.
  if (bytes.empty() || bytes.find('\0') != std::string_view::npos) return false;
  // A fault of length 0 stands for a character cut off at the end. With 8191 ASCII bytes before a
  // two-byte "é", the probe ends after its first byte and still counts as text.
  const auto fault = utf8::first_fault(bytes);
  return !fault || fault->length == 0;
}

// The first kTextProbeBytes of the file; short or empty when a read fails.
std::string read_probe(int fd) {
  // pread takes its offset from `done` and leaves the descriptor's own position alone. The loop is
  // needed because one read may return fewer bytes than asked for.
  std::string buffer(kTextProbeBytes, '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  buffer.resize(done);
  return buffer;
}

void count_unsupported(UnsupportedFiles& unsupported, const fs::path& path, std::string reason) {
  // Counted before the limit is looked at: after 201 files the count is 201 and the list holds
  // 200.
  ++unsupported.count;
  if (unsupported.entries.size() < kUnsupportedListLimit) {
    unsupported.entries.push_back({utf8::to_valid(path.native()), std::move(reason)});
  }
}

// What the content says: a kind, a reason no reader handles it, or nothing
// (with the probe bytes for the extension-less text test).
struct ContentVerdict {
  // At most one of `kind` and `unsupported` is set. When neither is, the name decides, and `probe`
  // serves names without an extension.
  std::optional<std::string> kind;
  std::optional<std::string> unsupported;
  std::string probe;
};

ContentVerdict judge_content(const fs::path& path) {
  ContentVerdict verdict;
  auto file = extractor::DocumentFile::open(path.native());
  // An unopened file yields an empty verdict, not a refusal: a missing "a.json" is still
  // classified as "json" by its name, and the failure shows when its text is read. Without an
  // extension the empty probe makes it unsupported.
  if (!file) return verdict;
  const extractor::OpenFile source{file->fd()};
  if (const auto sniffed = extractor::sniff_document_kind(source)) {
    if (extractor::is_indexable_kind(*sniffed)) {
      verdict.kind = std::string(*sniffed);
    } else {
      verdict.unsupported = extractor::unreadable_format_reason(*sniffed);
    }
    return verdict;
  }
  verdict.probe = read_probe(file->fd());
  return verdict;
}

Result<std::string> probe_system_ocr() { return ocr::probe_ocr_availability(); }

}  // namespace

std::optional<std::string> classify_vault_file(const fs::path& path, UnsupportedFiles& unsupported) {
  const std::string name = text::to_lower(utf8::to_valid(path.filename().native()));
  if (is_listed(kSkippedNames, name)) return std::nullopt;

  // Comes before the extension so that a PDF saved as "report.txt" is read as "pdf". A recognised
  // but unreadable format stops here even if its extension is on the list.
  ContentVerdict verdict = judge_content(path);
  if (verdict.kind) return std::move(verdict.kind);
  if (verdict.unsupported) {
    count_unsupported(unsupported, path, std::move(*verdict.unsupported));
    return std::nullopt;
  }
  if (const auto extension = extension_of(name)) {
    // Copied because the extension is a view into the local `name`, while the kind is returned.
    std::string kind(*extension);
    if (is_listed(kIndexedExtensions, kind)) return kind;
    count_unsupported(unsupported, path, extractor::unreadable_format_reason(kind));
    return std::nullopt;
  }
  if (is_text_probe(verdict.probe)) return std::string("txt");
  count_unsupported(unsupported, path, std::string(kNoExtensionReason));
  return std::nullopt;
}

std::optional<std::string> hash_file_blake3(const fs::path& path) {
  auto file = extractor::DocumentFile::open(path.native());
  if (!file) return std::nullopt;
  // Never more than one block in memory, whatever the file's size.
  const auto block = static_cast<std::size_t>(std::clamp<std::uint64_t>(file->size(), 1, kHashBlockBytes));
  // The block is the file's size held between 1 byte and 1 MiB. The lower bound matters because a
  // read of zero bytes returns 0, which the loop takes for the end of the file.
  std::unique_ptr<char[]> buffer(new char[block]);
  Blake3Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer.get(), block);
    if (n < 0 && errno == EINTR) continue;
    // A read error part way gives no hash at all; a digest of the first part would be a wrong
    // identity for the file.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  return hasher.hex_digest();
}

Result<ExtractedText> read_document_text(const fs::path& path, std::string_view kind, std::uint64_t cap,
                                         extractor::ExtractWorker& worker) {
  const extractor::DocumentPath source{path.native(), extractor::PathInErrors::kLeftOut};
  KESTRO_TRY(ExtractedText extracted, worker.extract(kind, source, cap));
  // Trimming serves the blank test alone. The text goes back untouched, since the page starts are
  // offsets into it.
  if (text::trim_white_space(extracted.text).empty()) return fail(std::string(kNoExtractableText));
  return extracted;
}

bool limit_text_characters(ExtractedText& extracted, std::uint64_t max_chars) {
  if (extracted.text.size() <= max_chars) return false;  // fewer bytes than the limit: fewer characters too
  // Counts characters that have begun. For "aéb" with a limit of 2, "a" and "é" bring the count to
  // 2, the second byte of "é" is skipped, and "b" at offset 3 triggers the cut, leaving "aé". A
  // text of exactly the limit runs to the end and is not cut.
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < extracted.text.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(extracted.text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return extractor::limit_extracted_text(extracted, i);
    ++chars;
  }
  return false;
}

OcrProbeMemo::OcrProbeMemo() : probe_(probe_system_ocr) {}

OcrProbeMemo::OcrProbeMemo(Probe probe) : probe_(std::move(probe)) {}

const Result<std::string>& OcrProbeMemo::availability() {
  // A failed probe is stored like a successful one, so it is not repeated for the next scan. There
  // is no lock: two threads must not call this on one memo at the same time.
  if (!result_) result_ = probe_();
  return *result_;
}

ExtractOutcome extract_for_index(const fs::path& path, std::string_view kind, std::uint64_t cap, OcrProbeMemo& memo,
                                 extractor::ExtractWorker& worker) {
  auto text = read_document_text(path, kind, cap, worker);
  if (text) return std::move(*text);
  // The missing text layer is told by its message alone, so this constant must stay equal to what
  // the PDF reader reports. Other failures keep their own reason and do not start the probe.
  if (text.error().message != extractor::kPdfNoText) return ExtractFailed{std::move(text).error().message};
  const auto& available = memo.availability();
  if (available) return NeedsOcr{};
  return ExtractFailed{available.error().message};
}

bool spawn_extract_for_index(Runtime& runtime, fs::path path, std::string kind, std::uint64_t cap, OcrProbeMemo& memo,
                             extractor::ExtractWorker& worker, std::function<void(ExtractOutcome)> done) {
  // Path and kind are moved into the closure because it may run after this call has returned. The
  // memo is held by reference so that its answer carries over to later files.
  return runtime.spawn_blocking([path = std::move(path), kind = std::move(kind), cap, &memo,
                                 &worker] { return extract_for_index(path, kind, cap, memo, worker); },
                                std::move(done));
}

}  // namespace kestro::vault
