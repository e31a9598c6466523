/*
 * Turns the service's JSON transaction list into VaultTransaction values without ever reporting an
 * error: whatever cannot be read keeps the default the struct gives it.
 */
#include "cloud/vault_transaction.h"

namespace kestro::cloud {
namespace {

// A missing member, a member of another type and an empty text all come back as "", so callers
// cannot tell them apart.
std::string text_member(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

}  // namespace

VaultTransaction vault_transaction_from_json(const json::Value& element) {
  VaultTransaction out;
  out.id = text_member(element, "id");
  out.type = text_member(element, "type");
  out.status = text_member(element, "status");
  if (const json::Value* amount = element.find("amount")) {
    if (const json::Number* n = amount->if_number()) out.amount = n->as_f64();
  }
  if (const json::Value* hash = element.find("tx_hash")) {
    // An empty text still sets tx_hash, so "" stays distinct from an absent hash.
    if (const std::string* s = hash->if_string()) out.tx_hash = *s;
  }
  if (const json::Value* date = element.find("date")) {
    const json::Number* n = date->if_number();
    // The kind is tested first so that -1, 1.5 and 1e3 leave date at 0.
    if (n != nullptr && n->kind() == json::Number::Kind::kUnsigned) out.date = n->as_u64().value_or(0);
  }
  return out;
}

std::vector<VaultTransaction> collect_vault_transactions(const json::Array& elements) {
  std::vector<VaultTransaction> out;
  out.reserve(elements.size());
  for (const auto& element : elements) out.push_back(vault_transaction_from_json(element));
  return out;
}

}  // namespace kestro::cloud
