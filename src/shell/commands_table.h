// The names of every UI command the front end may call, with the JSON
// argument keys each one reads and whether it runs on the event-loop thread.
// The front end depends on these name by name and key by key, so they are
// data here, written once, and the dispatcher checks arguments against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestro::shell {

// What a JSON argument must hold. The structured kinds are checked only for
// their outer JSON shape here; their members belong to the owning feature.
enum class ArgKind : std::uint8_t {
  kText,          // a JSON string
  kBool,          // true or false
  kInteger,       // a JSON integer that fits a signed 64-bit value
  kU32,           // a JSON integer from 0 to 4294967295
  kU16,           // a JSON integer from 0 to 65535
  kNumber,        // any JSON number
  kNumberList,    // an array of numbers
  kRecordList,    // an array of objects
  kObject,        // a JSON object
  kBackupTarget,  // the backup feature's target description (any non-null value)
  kAny,           // any JSON value
};

struct ArgDecl {
  std::string_view key;
  ArgKind kind = ArgKind::kText;
  bool optional = false;
};

struct CommandDecl {
  std::string_view name;
  std::span<const ArgDecl> args;
  // Runs at once on the thread that delivers the call instead of as a task.
  bool sync = false;
};

// Every command of the table, grouped by the feature that handles it.
std::span<const CommandDecl> command_table();

// Exact, case-sensitive lookup; no allocation. Null when the name is not in
// the table.
const CommandDecl* find_command(std::string_view name);

}  // namespace kestro::shell
