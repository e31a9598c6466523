/*
 * Turns an UpdateStatus into its two text forms: compact JSON for the user interface and a
 * readable form for log lines. Both visit the variant and pick the branch by type at compile time.
 * The JSON path writes into a json::Writer, which update_status_json creates and empties for
 * callers that want a string.
 */
#include "update_bg/update_status.h"

#include <string_view>
#include <type_traits>

#include "base/utf8.h"

namespace kestro::update_bg {

// The key is written in both cases, so a reader finds "percent" even when the value is unknown. It
// must be called between begin_object and end_object.
void serialize_update_percent(json::Writer& writer, std::optional<std::uint8_t> percent) {
  writer.key("percent");
  if (percent) {
    writer.uint_value(*percent);
  } else {
    writer.null_value();
  }
}

void write_update_status(json::Writer& writer, const UpdateStatus& status) {
  writer.begin_object();
  writer.key("state");
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateIdle>) {
          writer.string_value("idle");
        } else if constexpr (std::is_same_v<S, UpdateChecking>) {
          writer.string_value("checking");
        } else if constexpr (std::is_same_v<S, UpdateCurrent>) {
          writer.string_value("current");
        } else if constexpr (std::is_same_v<S, UpdateDownloading>) {
          writer.string_value("downloading");
          writer.key("version");
          writer.string_value(s.version);
          // The plain integer converts to a filled optional, so a status from the variant always
          // writes a number here, 0 included.
          serialize_update_percent(writer, s.percent);
        } else if constexpr (std::is_same_v<S, UpdateReady>) {
          writer.string_value("ready");
          writer.key("version");
          writer.string_value(s.version);
        } else {
          // Stops the build when a new alternative is added to the variant without a branch above,
          // instead of writing it as "failed".
          static_assert(std::is_same_v<S, UpdateFailed>);
          writer.string_value("failed");
          writer.key("message");
          writer.string_value(s.message);
        }
      },
      status);
  writer.end_object();
}

std::string update_status_json(const UpdateStatus& status) {
  json::Writer writer;
  write_update_status(writer, status);
  return writer.take();
}

std::string update_status_text(const UpdateStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateIdle>) {
          return "Idle";
        } else if constexpr (std::is_same_v<S, UpdateChecking>) {
          return "Checking";
        } else if constexpr (std::is_same_v<S, UpdateCurrent>) {
          return "Current";
        } else if constexpr (std::is_same_v<S, UpdateDownloading>) {
          // The version is quoted and escaped, so a line break in it cannot split the log line.
          // std::to_string takes the percent as an integer, so 42 prints as "42" and not as the
          // character with that code.
          return "Downloading { version: " + utf8::quoted_for_message(s.version) +
                 ", percent: " + std::to_string(s.percent) + " }";
        } else if constexpr (std::is_same_v<S, UpdateReady>) {
          return "Ready { version: " + utf8::quoted_for_message(s.version) + " }";
        } else {
          return "Failed { message: " + utf8::quoted_for_message(s.message) + " }";
        }
      },
      status);
}

}  // namespace kestro::update_bg
