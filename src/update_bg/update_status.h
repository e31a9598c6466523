// Where the updater stands, as the user interface sees it (the "update-status"
// event and the update commands). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/record.h"

namespace kestro::update_bg {

struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};
struct UpdateChecking {
  friend bool operator==(const UpdateChecking&, const UpdateChecking&) = default;
};
struct UpdateCurrent {
  friend bool operator==(const UpdateCurrent&, const UpdateCurrent&) = default;
};
struct UpdateDownloading {
  std::string version;
  std::uint8_t percent = 0;  // whole percent downloaded, 0 to 100
  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
  std::string version;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateFailed {
  std::string message;  // "CODE: detail"
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};

using UpdateStatus =
    std::variant<UpdateIdle, UpdateChecking, UpdateCurrent, UpdateDownloading, UpdateReady, UpdateFailed>;

// Writes the member "percent" into the status object being written: the
// percentage as an integer, null when absent.
void serialize_update_percent(json::Writer& writer, std::optional<std::uint8_t> percent);

// {"state": the variant's name in lower case, then its fields in order},
// compact: {"state":"downloading","version":"1.2.0","percent":42}.
void write_update_status(json::Writer& writer, const UpdateStatus& status);
std::string update_status_json(const UpdateStatus& status);

// The form log lines carry: `Checking`, `Ready { version: "0.2.0" }`,
// `Downloading { version: "0.2.0", percent: 42 }`; texts quoted with their
// quotes, backslashes and control characters escaped.
std::string update_status_text(const UpdateStatus& status);

}  // namespace kestro::update_bg
