/*
 * Converts the two escrow records to and from JSON, following the json_fields descriptions beside
 * each struct for member names, order and defaults.
 */
#include "backup_escrow/escrow_records.h"

namespace kestro::backup_escrow {

Result<BackupEscrow> deserialize_backup_escrow(std::string_view bytes) { return json::read<BackupEscrow>(bytes); }

std::string serialize_backup_escrow(const BackupEscrow& escrow) { return json::write_pretty(escrow); }

Result<EscrowPayload> deserialize_escrow_payload(const json::Value& payload) {
  return json::from_value<EscrowPayload>(payload);
}

}  // namespace kestro::backup_escrow
