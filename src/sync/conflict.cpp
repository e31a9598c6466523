/*
 * Decides which of two versions of a synced entity is kept, and prepares what is recorded about
 * the one given up. resolve_sync_conflict tries its rules in a fixed order: escalation by id
 * prefix, the chat history exemption, the gap between update times, and last a tie-break chosen by
 * data type. build_conflict_log_entry turns a decision for one side into a log entry. The
 * remaining functions convert between stored time text and milliseconds and make a bounded JSON
 * snapshot; none of them keeps state between calls.
 */
#include "sync/conflict.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/json/writer.h"

namespace kestro::sync {
namespace {

// The colon is part of the match, so an id that merely begins with the same letters, such as
// "org_settings_old", is not escalated.
constexpr std::array<std::string_view, 2> kEscalationPrefixes = {"connector_config:", "org_settings:"};

// The hash as a rule text shows it: its first characters, or all of a
// shorter one.
std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, kHashPrefixLength); }

// Used where a side is chosen, so those results carry both a stage and a rule; escalation and the
// chat history result have no stage.
ConflictResolution decided(ConflictOutcome outcome, int stage, std::string rule) {
  return {.outcome = outcome, .stage = stage, .rule = std::move(rule)};
}

// Breaks a tie by the larger size, then by the later hash. Both tests pick the same version when
// local and remote change places, so two nodes comparing the same differing pair agree. A missing
// size counts as 0: against 10 bytes it loses.
ConflictResolution content_hash_dominance(const SyncVersion& local, const SyncVersion& remote) {
  const std::uint64_t local_size = local.size_bytes.value_or(0);
  const std::uint64_t remote_size = remote.size_bytes.value_or(0);
  if (remote_size > local_size) {
    return decided(ConflictOutcome::kKeepRemote, 2,
                   fmt::format("Content-Hash Dominance: remote larger ({} > {} bytes)", remote_size, local_size));
  }
  if (local_size > remote_size) {
    return decided(ConflictOutcome::kKeepLocal, 2,
                   fmt::format("Content-Hash Dominance: local larger ({} > {} bytes)", local_size, remote_size));
  }
  // Reached only with equal sizes. Both hashes must be present to be compared; otherwise, as with
  // equal hashes, the local version stays under kDuplicateRule.
  if (local.hash_blake3 && remote.hash_blake3 && *local.hash_blake3 != *remote.hash_blake3) {
    // std::string compares as unsigned bytes, a proper prefix first.
    if (*remote.hash_blake3 > *local.hash_blake3) {
      // The whole hashes were compared, but the text shows only their beginnings, so the two
      // printed values can look the same.
      return decided(ConflictOutcome::kKeepRemote, 2,
                     fmt::format("Content-Hash Dominance: remote hash sorts later ({} > {})",
                                 hash_prefix(*remote.hash_blake3), hash_prefix(*local.hash_blake3)));
    }
    return decided(ConflictOutcome::kKeepLocal, 2,
                   fmt::format("Content-Hash Dominance: local hash sorts later ({} > {})",
                               hash_prefix(*local.hash_blake3), hash_prefix(*remote.hash_blake3)));
  }
  return decided(ConflictOutcome::kKeepLocal, 2, std::string(kDuplicateRule));
}

// With different ids the later one wins whichever side it is on, so both nodes settle on the same
// version.
ConflictResolution node_id_order(const SyncVersion& local, const SyncVersion& remote) {
  if (remote.node_id > local.node_id) {
    return decided(
        ConflictOutcome::kKeepRemote, 1,
        fmt::format("Settings LWW tie: remote node_id '{}' sorts after local '{}'", remote.node_id, local.node_id));
  }
  return decided(
      ConflictOutcome::kKeepLocal, 1,
      fmt::format("Settings LWW tie: local node_id '{}' sorts after remote '{}'", local.node_id, remote.node_id));
}

// Reads `count` decimal digits at `at`; nothing when one is missing.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // This bound is what lets the caller ask for fixed positions without first checking the length
  // of the text.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A position past the end is simply no match, so optional parts can be probed at the end of the
// text.
bool char_at(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

// The signed milliseconds of a readable stored time.
std::optional<std::int64_t> parse_stored_time(std::string_view text) {
  namespace chr = std::chrono;
  // Each field sits at a fixed column, as in "2024-03-05 07:08:09"; leading zeros are therefore
  // required, and a shorter text fails in digits_at.
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!char_at(text, 4, '-') || !char_at(text, 7, '-') || !char_at(text, 13, ':') || !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  if (!char_at(text, 10, ' ') && !char_at(text, 10, 'T') && !char_at(text, 10, 't')) return std::nullopt;
  const chr::year_month_day date{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                                 chr::day(static_cast<unsigned>(*day))};
  // The calendar check refuses days such as 2023-02-29. A leap second written as 60 is refused as
  // well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // The first position after the seconds; the fraction and the zone that may follow each move it
  // forward.
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (char_at(text, at, '.')) {
    const std::size_t first = ++at;
    // The weight of the next digit runs 100, 10, 1 and then 0, so ".5" gives 500 and ".1234" gives
    // 123: extra digits are cut off, not rounded.
    std::int64_t scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;  // digits past the third add nothing
      scale /= 10;
      ++at;
    }
    // A point must be followed by at least one digit.
    if (at == first) return std::nullopt;
  }
  // A text without a zone is read as UTC.
  std::int64_t offset_seconds = 0;
  if (char_at(text, at, 'Z')) {
    ++at;
  } else if (char_at(text, at, '+') || char_at(text, at, '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const auto offset_hours = digits_at(text, at + 1, 2);
    const auto offset_minutes = digits_at(text, at + 4, 2);
    if (!offset_hours || !offset_minutes || !char_at(text, at + 3, ':') || *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    // Taken off the local time below: 12:00 at "+02:00" has an offset of 7200 seconds and becomes
    // 10:00 UTC. The six characters skipped next are the sign, two digits, the colon and two
    // digits.
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
    at += 6;
  }
  // Anything left over makes the whole text unreadable, so a time with trailing characters is not
  // half accepted.
  if (at != text.size()) return std::nullopt;

  // Days are counted from 1970-01-01 and are negative before it.
  const std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  // The fraction is added even to negative seconds: half a second before 1970 is -1 * 1000 + 500 =
  // -500.
  return seconds * 1000 + millis;
}

// 9999-12-31 23:59:59.999 UTC, the last time the stored form can hold.
constexpr std::uint64_t kLastStorableMs = 253402300799999;

}  // namespace

std::string_view sync_data_type_name(SyncDataType type) {
  switch (type) {
    case SyncDataType::kChatHistory:
      return "chat_history";
    case SyncDataType::kSettings:
      return "settings";
    case SyncDataType::kKnowledgeVault:
      return "knowledge_vault";
  }
  // Reached only by a value outside the three enumerators.
  return "knowledge_vault";
}

// The order of the rules matters: an id with an escalation prefix goes to an admin whatever its
// data type or times, even as chat history. Only the local id is examined.
ConflictResolution resolve_sync_conflict(const SyncVersion& local, const SyncVersion& remote, SyncDataType data_type) {
  for (std::string_view prefix : kEscalationPrefixes) {
    if (local.entity_id.starts_with(prefix)) {
      const std::string_view kind = prefix.substr(0, prefix.size() - 1);
      return {.outcome = ConflictOutcome::kEscalate,
              .stage = std::nullopt,
              .rule = fmt::format("Entity type '{}' always requires admin resolution.", kind)};
    }
  }
  if (data_type == SyncDataType::kChatHistory) return {ConflictOutcome::kNoConflict, std::nullopt, std::nullopt};

  const std::uint64_t local_ms = local.updated_at_ms;
  const std::uint64_t remote_ms = remote.updated_at_ms;
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge gap.
  const std::uint64_t dt = local_ms > remote_ms ? local_ms - remote_ms : remote_ms - local_ms;
  // A gap of exactly kLwwWindowMs still counts as a tie and goes on to the tie-breaks, as equal
  // times do.
  if (dt > kLwwWindowMs) {
    if (remote_ms > local_ms) {
      return decided(ConflictOutcome::kKeepRemote, 1,
                     fmt::format("LWW: remote {}ms newer (local={}, remote={})", dt, local_ms, remote_ms));
    }
    // The gap is above zero here, so the times differ and local must be the newer.
    return decided(ConflictOutcome::kKeepLocal, 1,
                   fmt::format("LWW: local {}ms newer (local={}, remote={})", dt, local_ms, remote_ms));
  }
  if (data_type == SyncDataType::kKnowledgeVault) return content_hash_dominance(local, remote);
  // Only settings get this far, the other two types having returned above.
  return node_id_order(local, remote);
}

std::optional<ConflictLogEntry> build_conflict_log_entry(const SyncVersion& local, const SyncVersion& remote,
                                                         SyncDataType data_type, const ConflictResolution& resolution) {
  const bool remote_kept = resolution.outcome == ConflictOutcome::kKeepRemote;
  // Without a kept side nothing was discarded, so escalation and no conflict give no entry.
  if (!remote_kept && resolution.outcome != ConflictOutcome::kKeepLocal) return std::nullopt;
  const SyncVersion& kept = remote_kept ? remote : local;
  const SyncVersion& discarded = remote_kept ? local : remote;
  // The discarded version's payload goes into the entry, so its content outlives the decision. The
  // fallbacks 0 and "" apply only to a resolution that lacks a stage or rule.
  return ConflictLogEntry{.data_type = data_type,
                          .entity_id = local.entity_id,
                          .kept_node_id = kept.node_id,
                          .discarded_node_id = discarded.node_id,
                          .kept_updated_at_ms = kept.updated_at_ms,
                          .disc_updated_at_ms = discarded.updated_at_ms,
                          .resolution_stage = resolution.stage.value_or(0),
                          .resolution_rule = resolution.rule.value_or(""),
                          .discarded_payload = discarded.payload};
}

// Zero stands for an unreadable text and for any time up to the start of 1970, so a negative value
// never reaches the unsigned result.
std::uint64_t stored_time_ms(std::string_view text) {
  const auto ms = parse_stored_time(text);
  return ms && *ms > 0 ? static_cast<std::uint64_t>(*ms) : 0;
}

std::string stored_time_text(std::uint64_t ms) {
  namespace chr = std::chrono;
  // Keeps the year at four digits, which the fixed columns of parse_stored_time need to read the
  // text back.
  const std::uint64_t clamped = std::min(ms, kLastStorableMs);
  // For example, 90061001 ms is day 1 with 3661001 ms left over, giving "1970-01-02 01:01:01.001".
  const auto days = static_cast<std::int64_t>(clamped / 86400000);
  const std::uint64_t in_day = clamped % 86400000;
  const chr::year_month_day date{chr::sys_days(chr::days(days))};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600000,
                     in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// The limit counts bytes of the content before JSON escaping, so the result can be longer than it;
// the title is written whole.
std::string conflict_snapshot(std::string_view title, std::string_view content) {
  std::size_t cut = content.size();
  if (cut > kConflictPayloadContentLimit) {
    // content[cut] is the first byte left out. If it continues a character, cut moves back to that
    // character's first byte, and the whole character is dropped.
    cut = kConflictPayloadContentLimit;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  }
  json::Writer writer;
  writer.begin_object();
  writer.key("content");
  writer.string_value(content.substr(0, cut));
  writer.key("title");
  writer.string_value(title);
  writer.end_object();
  return writer.take();
}

}  // namespace kestro::sync
