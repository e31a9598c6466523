// Entries of the user's cloud vault history as the user interface receives
// them. Reading is lenient: a member of the wrong type takes its default, so
// one odd entry never hides the others. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace kestro::cloud {

struct VaultTransaction {
  std::string id;
  std::string type;
  double amount = 0.0;
  std::optional<std::string> tx_hash;
  std::string status;
  std::uint64_t date = 0;
  friend bool operator==(const VaultTransaction&, const VaultTransaction&) = default;
};

// Written in member order; amount always with a fraction part (5.0), an
// absent tx_hash as null.
constexpr auto json_fields(json::Tag<VaultTransaction>) {
  return json::record<VaultTransaction>(
      "VaultTransaction", json::field("id", &VaultTransaction::id), json::field("type", &VaultTransaction::type),
      json::field("amount", &VaultTransaction::amount), json::field("tx_hash", &VaultTransaction::tx_hash),
      json::field("status", &VaultTransaction::status), json::field("date", &VaultTransaction::date));
}

// One element of the service's transaction list: texts when they are JSON
// texts (else empty), amount from any JSON number (else 0.0), tx_hash only
// from a JSON text, date from a non-negative JSON integer (else 0). An element
// that is not an object gives all defaults.
VaultTransaction vault_transaction_from_json(const json::Value& element);

// One transaction per element, in order.
std::vector<VaultTransaction> collect_vault_transactions(const json::Array& elements);

}  // namespace kestro::cloud
