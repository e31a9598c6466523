/*
 * Reads a backup target from JSON in two steps: the whole value is parsed first, then its shape is
 * checked by read_target. A string or a one-key object is accepted, and the first mismatch ends
 * the check with a text that the codec turns into a failed status.
 */
#include "backup/backup_target.h"

namespace kestro::json {
namespace {

using backup::BackupTarget;

// These names are also spelled out in the text of unknown_variant, so a change to one must be made
// in both.
constexpr std::string_view kLocal = "Local";
constexpr std::string_view kGDrive = "GDrive";
constexpr std::string_view kNetwork = "Network";

std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected one of `Local`, `GDrive`, `Network`";
}

// The unit variants by name; the Network variant needs its folder.
std::optional<BackupTarget::Kind> unit_kind(std::string_view name) {
  if (name == kLocal) return BackupTarget::Kind::kLocal;
  if (name == kGDrive) return BackupTarget::Kind::kGDrive;
  return std::nullopt;
}

// Empty when `v` is a target (written to `out`), else the reader's text.
std::string read_target(const Value& v, BackupTarget& out) {
  // `out` is assigned only on the paths that return an empty text, so a refused value leaves the
  // caller's target as it was.
  if (auto name = v.as_str()) {
    if (auto kind = unit_kind(*name)) {
      out = BackupTarget{*kind, {}};
      return "";
    }
    // A bare "Network" is a known name without its folder, so it is refused for its form and not
    // as unknown.
    if (*name == kNetwork) return text::invalid_type("unit variant", "newtype variant");
    return unknown_variant(*name);
  }
  const Object* object = v.if_object();
  if (object == nullptr) return text::invalid_type(describe(v), "string or map");
  // This also guards the access to the first member below, which an empty object does not have.
  if (object->size() != 1) return text::invalid_value("map", "map with a single key");
  const auto& [name, payload] = *object->begin();
  if (auto kind = unit_kind(name)) {
    // {"Local":null} passes, while {"Local":"x"} is refused, since a unit variant carries no data.
    if (!payload.is_null()) return text::invalid_type(describe(payload), "unit variant");
    out = BackupTarget{*kind, {}};
    return "";
  }
  if (name != kNetwork) return unknown_variant(name);
  auto folder = payload.as_str();
  if (!folder) return text::invalid_type(describe(payload), "a string");
  out = BackupTarget{BackupTarget::Kind::kNetwork, std::string(*folder)};
  return "";
}

}  // namespace

Status Codec<BackupTarget>::read(Reader& r, BackupTarget& out) {
  Value v;
  KESTRO_TRY_STATUS(r.read_value(v));
  if (std::string problem = read_target(v, out); !problem.empty()) return fail(r.error_here(problem));
  return ok();
}

}  // namespace kestro::json
