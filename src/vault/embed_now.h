// The embed-now switch: a process-wide flag that asks for vault work (chunk
// vectors, page recognition) at once instead of after the user has been away
// from keyboard and mouse for two minutes. The agent scheduler reads the
// flag and clears it when no vault task is left; the window hears every
// change through "vault-embed-now".
//
// The flag lives in the managed state (off at start, never stored); every
// access is one sequentially consistent atomic operation. The last-input
// time comes from the platform::LastInputReader in the managed state (the
// X11 reader unless a test registered its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "platform/idle_time.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::vault {

inline constexpr std::string_view kEmbedNowEvent = "vault-embed-now";
// The user counts as active within this many milliseconds of the last input.
inline constexpr std::uint32_t kActiveWithinMs = 120000;
inline constexpr std::uint64_t kAwayAfterMins = 2;

struct EmbedNowStatus {
  bool embed_now = false;
  bool waiting_for_away = false;
  std::uint64_t away_after_mins = kAwayAfterMins;
  friend bool operator==(const EmbedNowStatus&, const EmbedNowStatus&) = default;
};
constexpr auto json_fields(json::Tag<EmbedNowStatus>) {
  using S = EmbedNowStatus;
  return json::record<S>("EmbedNowStatus", json::field("embed_now", &S::embed_now),
                         json::field("waiting_for_away", &S::waiting_for_away),
                         json::field("away_after_mins", &S::away_after_mins));
}

// EMBED_NOW of this application.
std::atomic<bool>& embed_now_flag(const shell::AppHandle& app);

// The user's last input through the managed reader; nothing when it cannot
// be read.
std::optional<platform::LastInput> read_last_input(const shell::AppHandle& app);

// The switch's status; changes nothing. waiting_for_away is false when the
// last-input time cannot be read.
EmbedNowStatus vault_embed_status(const shell::AppHandle& app);

// Sets the flag to `on`, emits "vault-embed-now" {"on": on} (also when the
// value is unchanged) and answers the status read afterwards.
EmbedNowStatus vault_embed_now(const shell::AppHandle& app, bool on);

// vault_embed_status and vault_embed_now (both synchronous).
Status register_embed_now_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault
