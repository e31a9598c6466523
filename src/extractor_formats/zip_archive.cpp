/*
 * Reads ZIP members through libarchive, whose callbacks pull bytes from a memory view or an open
 * file by way of a Cursor. Every listing or lookup builds a fresh Reader and walks the entries
 * from the start, so calls share no reading position. What they do share is State:
 * read_member_data charges each inflated byte to it, and once the budget is found too small,
 * exhausted makes later member reads return nothing. The text helpers at the end add UTF-8 repair
 * on top of these reads.
 */
#include "extractor_formats/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "base/utf8.h"

namespace kestro::extractor {

// Lives on the heap behind state_, so moving a ZipArchive leaves its address unchanged. The source
// is only a view or a file handle, and copying it here takes no ownership of the bytes.
struct ZipArchive::State {
  DocumentSource source;
  // Measured once by open(); seeks from the end and skips rely on it.
  std::uint64_t size = 0;
  std::uint64_t budget = 0;
  // Grows by what libarchive delivered, also for reads that fail later, and never passes budget.
  std::uint64_t inflated = 0;
  // Set when a member still had data, or failed, with the budget spent; it is never cleared.
  bool exhausted = false;
};

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The reading position of one libarchive reader over the source.
struct Cursor {
  const ZipArchive::State* state = nullptr;
  std::uint64_t position = 0;
  // Used for file sources only. Its contents must stay put until libarchive asks for the next
  // block.
  std::array<char, kChunk> buffer{};
};

la_ssize_t read_cb(struct archive* a, void* data, const void** out) {
  auto& c = *static_cast<Cursor*>(data);
  // Bytes in memory are handed over in place: a walk over a directory of
  // many members then costs no copying.
  if (const auto* bytes = std::get_if<std::string_view>(&c.state->source)) {
    // A seek may have gone past the end; clamping makes such a read return 0 bytes, which
    // libarchive takes as the end of the data.
    const std::uint64_t at = std::min<std::uint64_t>(c.position, bytes->size());
    *out = bytes->data() + at;
    // The whole remainder counts as consumed in one block; libarchive seeks back when it needs an
    // earlier part.
    c.position = bytes->size();
    return static_cast<la_ssize_t>(bytes->size() - at);
  }
  const auto n = read_source_at(c.state->source, c.position, c.buffer.data(), c.buffer.size());
  if (!n) {
    archive_set_error(a, EIO, "read error");
    return -1;
  }
  c.position += *n;
  *out = c.buffer.data();
  return static_cast<la_ssize_t>(*n);
}

// Any whence other than SEEK_CUR and SEEK_END counts from the start. With a size of 100, SEEK_END
// and an offset of -22 give position 78. A target before the start is refused, while one past the
// end is accepted and left to the reads to handle.
la_int64_t seek_cb(struct archive*, void* data, la_int64_t offset, int whence) {
  auto& c = *static_cast<Cursor*>(data);
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(c.position);
  if (whence == SEEK_END) base = static_cast<la_int64_t>(c.state->size);
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  c.position = static_cast<std::uint64_t>(target);
  return target;
}

la_int64_t skip_cb(struct archive*, void* data, la_int64_t request) {
  auto& c = *static_cast<Cursor*>(data);
  if (request < 0) return 0;
  // Skipping never passes the end: at position 90 of 100, a request for 20 moves and reports 10.
  // The test also keeps the unsigned subtraction from wrapping when a seek went beyond the size.
  const std::uint64_t left = c.position < c.state->size ? c.state->size - c.position : 0;
  const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
  c.position += step;
  return static_cast<la_int64_t>(step);
}

// One libarchive reader positioned before the first entry, freed on scope exit.
class Reader {
 public:
  explicit Reader(const ZipArchive::State& state) : a_(archive_read_new()) {
    // libarchive keeps a raw pointer to the cursor, so it has its own heap allocation; the
    // destructor body frees the archive before this member goes away.
    cursor_ = std::make_unique<Cursor>();
    cursor_->state = &state;
  }
  ~Reader() {
    if (a_) archive_read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool open() {
    if (!a_) return false;
    // Only the seekable ZIP reader is enabled, so other formats are not recognised, and entries
    // come from the central directory rather than from a scan of local headers.
    if (archive_read_support_format_zip_seekable(a_) != ARCHIVE_OK) return false;
    archive_read_set_read_callback(a_, read_cb);
    archive_read_set_seek_callback(a_, seek_cb);
    archive_read_set_skip_callback(a_, skip_cb);
    archive_read_set_callback_data(a_, cursor_.get());
    return archive_read_open1(a_) == ARCHIVE_OK;
  }

  // The next entry; nothing at the end or on an error.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a_, &entry);
    // A warning still comes with a usable entry, so the walk goes on.
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return entry;
    return nullptr;
  }

  // Whether the directory can be read: the first header, or a clean end.
  bool readable() {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a_, &entry);
    return r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF;
  }

  struct archive* get() {
    return a_;
  }

 private:
  struct archive* a_;
  std::unique_ptr<Cursor> cursor_;
};

// The member's name, nothing when the entry has none.
const char* entry_path(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  // The first call can give null when the name cannot be converted to the current locale; the
  // UTF-8 form may still exist. The pointer belongs to the entry, so copy the name before moving
  // on.
  return path ? path : archive_entry_pathname_utf8(entry);
}

bool entry_named(archive_entry* entry, std::string_view name) {
  const char* path = entry_path(entry);
  return path && std::string_view(path) == name;
}

// Reads the entry the reader stands on, in steps bounded by the chunk, the caller's limit and the
// budget left. With a budget of 1,500 and 1,210 already inflated, a 1,200-byte member gets 290
// bytes, then the probe finds more, so the archive is exhausted and the partial data dropped.
// Reaching the limit first returns the bytes so far without a probe, and a limit of 0 gives an
// empty string, not nothing.
std::optional<std::string> read_member_data(ZipArchive::State& state, Reader& reader, std::size_t limit) {
  std::string out;
  std::array<char, kChunk> chunk{};
  while (out.size() < limit) {
    const std::uint64_t budget_left = state.budget - state.inflated;
    std::size_t want = std::min<std::size_t>(chunk.size(), limit - out.size());
    if (budget_left == 0) {
      // The budget is spent: the member is whole only if nothing follows.
      char probe = 0;
      const la_ssize_t n = archive_read_data(reader.get(), &probe, 1);
      if (n == 0) return out;
      state.exhausted = true;
      return std::nullopt;
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, budget_left));
    const la_ssize_t n = archive_read_data(reader.get(), chunk.data(), want);
    // Bytes read before the damage are discarded but stay charged to the budget.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    state.inflated += static_cast<std::uint64_t>(n);
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here, not in the header, because destroying the unique_ptr needs the
// complete State.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(DocumentSource source, std::uint64_t inflate_budget) {
  try {
    const auto size = source_size(source);
    if (!size) return std::nullopt;
    auto state = std::make_unique<State>();
    state->source = source;
    state->size = *size;
    state->budget = inflate_budget;
    Reader reader(*state);
    if (!reader.open() || !reader.readable()) return std::nullopt;
    // The Reader still points at the State here, which is fine: only the owning pointer moves, not
    // the object.
    return ZipArchive(std::move(state));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> ZipArchive::read_member(std::string_view name, std::size_t limit) {
  if (state_->exhausted) return std::nullopt;
  try {
    // Each lookup walks the directory afresh: members are read in any order.
    Reader reader(*state_);
    if (!reader.open()) return std::nullopt;
    while (archive_entry* entry = reader.next()) {
      if (!entry_named(entry, name)) continue;
      // The first entry of that name decides, so a later duplicate is not tried when this one is
      // encrypted.
      if (archive_entry_is_encrypted(entry)) return std::nullopt;
      return read_member_data(*state_, reader, limit);
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Listing inflates nothing, so it works even after the budget is spent. Entries without a name do
// not count towards max_names, and a walk that stops early gives the names found until then.
std::vector<std::string> ZipArchive::member_names(std::size_t max_names) {
  std::vector<std::string> names;
  try {
    Reader reader(*state_);
    if (!reader.open()) return names;
    while (names.size() < max_names) {
      archive_entry* entry = reader.next();
      if (!entry) break;
      if (const char* path = entry_path(entry)) names.emplace_back(path);
    }
  } catch (const std::exception&) {
  }
  return names;
}

std::vector<std::shared_ptr<const std::string>> ZipArchive::read_members(const std::vector<std::string>& names,
                                                                         std::size_t limit) {
  std::vector<std::shared_ptr<const std::string>> members(names.size());
  if (state_->exhausted || names.empty()) return members;
  try {
    // Each wanted name with the slots that ask for it (an empty name asks
    // for nothing); the first member of a name is the one read, as by
    // read_member.
    std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The keys are views into the caller's strings, which outlive the map. For names {"a", "b",
      // "a"} it holds a with slots 0 and 2, and b with slot 1.
      if (!names[i].empty()) wanted[names[i]].push_back(i);
    }
    Reader reader(*state_);
    if (!reader.open()) return members;
    while (!wanted.empty()) {
      archive_entry* entry = reader.next();
      if (!entry) break;
      const char* path = entry_path(entry);
      if (!path) continue;
      const auto it = wanted.find(std::string_view(path));
      if (it == wanted.end()) continue;
      const std::vector<std::size_t> slots = std::move(it->second);
      // Erasing before the read makes the first entry of a name final, even if it proves
      // unreadable, and lets the walk stop as soon as each wanted name was met.
      wanted.erase(it);
      if (archive_entry_is_encrypted(entry)) continue;
      auto data = read_member_data(*state_, reader, limit);
      // Once the budget is spent no further member could be read, but the slots already filled are
      // kept.
      if (state_->exhausted) break;
      if (!data) continue;
      const auto shared = std::make_shared<const std::string>(std::move(*data));
      for (const std::size_t slot : slots) members[slot] = shared;
    }
  } catch (const std::exception&) {
  }
  return members;
}

std::uint64_t ZipArchive::inflated_bytes() const { return state_->inflated; }

std::optional<std::string> read_zip_bytes(ZipArchive& archive, std::string_view member_name, std::size_t limit) {
  return archive.read_member(member_name, limit);
}

std::optional<std::string> read_zip_text(ZipArchive& archive, std::string_view member_name) {
  // The limit applies before the repair, so the text can be longer than it: one bad byte may
  // become the three bytes of U+FFFD.
  auto bytes = archive.read_member(member_name, kZipTextLimit);
  if (!bytes) return std::nullopt;
  try {
    return utf8::to_valid(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::shared_ptr<const std::string>> read_zip_texts(ZipArchive& archive,
                                                               const std::vector<std::string>& member_names) {
  auto members = archive.read_members(member_names, kZipTextLimit);
  try {
    // Each distinct member is checked once, however many slots share it.
    std::unordered_map<const std::string*, std::shared_ptr<const std::string>> checked;
    for (auto& member : members) {
      if (!member) continue;
      // Keyed by address, since slots for a repeated name share one string. The originals were all
      // allocated before this loop, so an address freed by a replacement cannot belong to a member
      // still to come.
      auto [it, fresh] = checked.try_emplace(member.get());
      if (fresh) {
        // Valid text keeps its shared string without a copy; only malformed text costs a new one.
        it->second = utf8::is_valid(*member) ? member : std::make_shared<const std::string>(utf8::to_valid(*member));
      }
      member = it->second;
    }
  } catch (const std::exception&) {
    // A failure midway gives up the whole batch, so no unchecked bytes are passed on as text.
    return std::vector<std::shared_ptr<const std::string>>(member_names.size());
  }
  return members;
}

}  // namespace kestro::extractor
