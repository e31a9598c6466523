/*
 * Maps persona rows to Overlay values: a required column that cannot be read ends the mapping with
 * its error, while an optional one is left absent.
 */
#include "overlays/overlay.h"

#include <utility>

namespace kestro::overlays {
namespace {

Result<Overlay> overlay(const db::Row& row) {
  Overlay out;
  KESTRO_TRY(out.id, row.text("id"));
  KESTRO_TRY(out.name, row.text("name"));
  KESTRO_TRY(out.system_prompt, row.text("system_prompt"));
  KESTRO_TRY(out.is_active, row.boolean("is_active"));
  // value_or turns a failed read into the nullopt that a NULL gives.
  out.temperature = row.optional_real("temperature").value_or(std::nullopt);
  out.allowed_tools = row.optional_text("allowed_tools").value_or(std::nullopt);
  out.rag_weight_bias = row.optional_text("rag_weight_bias").value_or(std::nullopt);
  return out;
}

}  // namespace

Result<std::vector<Overlay>> overlay_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows_strict(rows, overlay);
}

}  // namespace kestro::overlays
