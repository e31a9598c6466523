// The per-file steps of an indexing run before a file becomes a document:
// whether the vault can read it at all (its kind), its content hash (the
// identity by which the vault recognises a file it already holds), and its
// text.
//
// Everything here blocks while it reads the file: run it on the blocking
// pool (spawn_extract_for_index does so for the extraction). Nothing fails
// outward with more than a reason text; the two per-run records
// (UnsupportedFiles, OcrProbeMemo) are owned by the run and lent to each call,
// one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "extractor/extracted_text.h"

namespace kestro {
class Runtime;
}

namespace kestro::extractor {
class ExtractWorker;
}

namespace kestro::vault {

using extractor::ExtractedText;

// The text cap an indexing run hands the extraction (its PDF readers stop
// after the page that passes it).
inline constexpr std::uint64_t kIndexTextCap = 2'500'000;
// An unsupported file's tally lists at most this many files.
inline constexpr std::size_t kUnsupportedListLimit = 200;
// The extension-less text test reads at most this many bytes.
inline constexpr std::size_t kTextProbeBytes = 8192;
// The content hash reads the file in blocks of at most this many bytes.
inline constexpr std::size_t kHashBlockBytes = std::size_t{1} << 20;

inline constexpr std::string_view kNoExtensionReason = "no reader for files without an extension";
inline constexpr std::string_view kNoExtractableText = "File appears to contain no extractable text";

// One file no reader handles: its full path (bytes that are not UTF-8 as
// U+FFFD) and why.
struct UnsupportedFile {
  std::string file;
  std::string reason;
  friend bool operator==(const UnsupportedFile&, const UnsupportedFile&) = default;
};

constexpr auto json_fields(json::Tag<UnsupportedFile>) {
  return json::record<UnsupportedFile>("UnsupportedFile", json::field("file", &UnsupportedFile::file),
                                       json::field("reason", &UnsupportedFile::reason));
}

// The unsupported files of one run: every one counted, the first
// kUnsupportedListLimit listed in walk order.
struct UnsupportedFiles {
  std::uint64_t count = 0;
  std::vector<UnsupportedFile> entries;
};

// The file's kind (a kind the content shows, else its lower-cased extension
// from the vault's list, else "txt" for an extension-less UTF-8 text), or
// nothing when the file is not indexed: system clutter (Thumbs.db,
// .DS_Store, Desktop.ini) silently, anything else counted in `unsupported`.
std::optional<std::string> classify_vault_file(const std::filesystem::path& path, UnsupportedFiles& unsupported);

// The BLAKE3 digest of the file's bytes as 64 hex digits, read in blocks of
// at most kHashBlockBytes; nothing when the file cannot be read.
std::optional<std::string> hash_file_blake3(const std::filesystem::path& path);

// The file's text through the extraction dispatcher, read by `worker`
// within its budget: "Cannot read file: " and the reason when it cannot be
// read (also "the file is larger than 512 MiB", "not a regular file", "took
// longer than 30 s" and "needed more than 1 GiB"), the dispatcher's reason
// when it fails, kNoExtractableText when the text is blank. The text is not
// trimmed.
Result<ExtractedText> read_document_text(const std::filesystem::path& path, std::string_view kind, std::uint64_t cap,
                                         extractor::ExtractWorker& worker);

// Cuts the text after its first `max_chars` characters (code points), as
// limit_extracted_text cuts bytes: page starts past the cut dropped,
// truncated set. Returns whether it cut.
bool limit_text_characters(ExtractedText& extracted, std::uint64_t max_chars);

// Whether scanned PDFs can be read here, asked at most once per run: the
// recognition language tag, or the probe's reason why not.
class OcrProbeMemo {
 public:
  using Probe = std::function<Result<std::string>()>;
  // The system's probe (the PDF renderer and a recognition language).
  OcrProbeMemo();
  explicit OcrProbeMemo(Probe probe);

  // The probe's result, probing on the first call only.
  const Result<std::string>& availability();
  bool probed() const { return result_.has_value(); }

 private:
  Probe probe_;
  std::optional<Result<std::string>> result_;
};

// A PDF without a text layer that text recognition reads later.
struct NeedsOcr {
  friend bool operator==(const NeedsOcr&, const NeedsOcr&) = default;
};
struct ExtractFailed {
  std::string reason;
  friend bool operator==(const ExtractFailed&, const ExtractFailed&) = default;
};
using ExtractOutcome = std::variant<ExtractedText, NeedsOcr, ExtractFailed>;

// read_document_text, with a PDF that has no text layer turned into NeedsOcr
// when recognition is available, or failed with the probe's reason when not.
ExtractOutcome extract_for_index(const std::filesystem::path& path, std::string_view kind, std::uint64_t cap,
                                 OcrProbeMemo& memo, extractor::ExtractWorker& worker);

// extract_for_index on the runtime's blocking pool; `done` gets the outcome
// on a task thread. `memo` and `worker` must outlive the call and not be
// used elsewhere until `done` runs. Returns false (done never called) once
// the runtime is stopping.
bool spawn_extract_for_index(Runtime& runtime, std::filesystem::path path, std::string kind, std::uint64_t cap,
                             OcrProbeMemo& memo, extractor::ExtractWorker& worker,
                             std::function<void(ExtractOutcome)> done);

}  // namespace kestro::vault
