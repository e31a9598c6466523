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
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string ensure_stable_node_id(const db::DbPool& pool) {
  // A failed read counts as a missing value.
  if (auto stored = config::read_config_row(pool, kNodeIdKey); stored && *stored && !(*stored)->empty()) {
    return std::move(**stored);
  }
  std::string id = new_uuid_v4();
  // An empty stored value is replaced; a value another writer stored in the
  // meantime is kept. A failed write is dropped: this run keeps its id.
  (void)config::write_config_row_unless_set(pool, kNodeIdKey, id);
  log::info(kLogTarget, "[peer_sync] Generated new stable node_id: {}", id);
  return id;
}

}  // namespace kestro::peer_sync
