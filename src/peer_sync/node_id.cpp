#include "peer_sync/node_id.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "config/config_table.h"

namespace kestro::peer_sync {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::peer_sync";
// A write that succeeded but left no id behind (the row deleted at once).
constexpr std::string_view kNodeIdNotKeptText = "the node id was not kept in the configuration table";

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // An identity from a broken random source could collide with a peer's.
    std::fputs("kestro_desktop: the system's random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Result<StoredNodeId> read_or_store_node_id(const db::DbPool& pool) {
  KESTRO_TRY(auto stored, config::read_config_row(pool, kNodeIdKey));
  if (stored && !stored->empty()) return StoredNodeId{std::move(*stored), false};
  const std::string id = new_uuid_v4();
  // Writes only where no row or an empty value is: a caller that stored its
  // id first keeps it, and this one answers that id below.
  KESTRO_TRY_STATUS(config::write_config_row_unless_set(pool, kNodeIdKey, id));
  KESTRO_TRY(auto kept, config::read_config_row(pool, kNodeIdKey));
  if (!kept || kept->empty()) return fail(std::string(kNodeIdNotKeptText));
  const bool made = *kept == id;
  return StoredNodeId{std::move(*kept), made};
}

std::string ensure_stable_node_id(const db::DbPool& pool) {
  auto stored = read_or_store_node_id(pool);
  if (stored && !stored->made) return std::move(stored->id);
  // A failed read or write leaves this run with an id of its own.
  std::string id = stored ? std::move(stored->id) : new_uuid_v4();
  log::info(kLogTarget, "[peer_sync] Generated new stable node_id: {}", id);
  return id;
}

}  // namespace kestro::peer_sync
