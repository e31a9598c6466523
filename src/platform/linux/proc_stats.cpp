/*
 * Takes memory and processor figures from the text of meminfo and stat under the reader's root
 * directory. Each call reads its file anew, splits the lines into words and fails unless it finds
 * the figures it needs. The processor figures are running totals in ticks, so a load has to be
 * worked out from the difference between two readings.
 */
#include "platform/proc_stats.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "platform/linux/proc_words.h"

namespace kestro::platform {
namespace {

// Far above what stat holds on machines with thousands of processors.
constexpr std::size_t kProcFileLimit = 4 << 20;

// The whole word must be a decimal number that fits 64 bits: "12x", "-1" and an empty word give
// nothing.
std::optional<std::uint64_t> parse_count(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Each line of the text, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<MemoryFigures> ProcReader::memory() const {
  const std::filesystem::path path = root_ / "meminfo";
  KESTRO_TRY(const std::string text, read_file_no_follow(path, kProcFileLimit));
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_blanks(line);
    // "MemTotal:       16318412 kB"
    if (words.size() != 3 || words[2] != "kB") return;
    std::optional<std::uint64_t>* slot = words[0] == "MemTotal:"       ? &total
                                         : words[0] == "MemAvailable:" ? &available
                                                                       : nullptr;
    if (slot == nullptr) return;
    // The bound keeps the multiplication from overflowing: 16318412 kB becomes 16710053888 bytes.
    // A number that is unreadable or too large leaves the slot as it was.
    if (auto kib = parse_count(words[1]); kib && *kib <= UINT64_MAX / 1024) *slot = *kib * 1024;
  });
  if (!total || !available) return fail("no MemTotal and MemAvailable in " + path.string());
  return MemoryFigures{*total, *available};
}

Result<CpuTimes> ProcReader::cpu_times() const {
  const std::filesystem::path path = root_ / "stat";
  KESTRO_TRY(const std::string text, read_file_no_follow(path, kProcFileLimit));
  std::optional<CpuTimes> times;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_blanks(line);
    // The first word must be exactly "cpu", which passes over the lines of single processors such
    // as "cpu0". Once a line has been accepted, later ones are ignored.
    if (times || words.size() < 5 || words[0] != "cpu") return;
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user and nice.
    CpuTimes sum;
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
      const auto ticks = parse_count(words[i]);
      // Leaves only the lambda, dropping the partial sum, since `times` is set after all the words
      // have been read.
      if (!ticks) return;
      sum.total += *ticks;
      if (i == 4 || i == 5) sum.idle += *ticks;
    }
    times = sum;
  });
  if (!times) return fail("no cpu line in " + path.string());
  return *times;
}

}  // namespace kestro::platform
