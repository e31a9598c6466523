/*
 * Keeps the first damage met and the latest integrity check, and derives from them whether reads
 * count as intact and background writes may go on. One mutex guards this state; logging and the
 * listener run after it is released.
 */
#include "db/vault_damage.h"

#include <cctype>
#include <utility>

#include "base/log.h"
#include "db/sqlite.h"

namespace kestro::db {
namespace {

constexpr std::string_view kDamageLogTarget = "kestro_desktop::db";

std::string upper_word(std::string_view word) {
  std::string out(word);
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

// Keywords match in any case, but the name keeps its own: "update documents set" gives
// "documents". In "INTO vec_embeddings(" the bracket ends the word.
std::string statement_table(std::string_view sql) {
  // Words of letters, digits and underscores; the name follows the first
  // FROM, INTO or UPDATE.
  bool take_next = false;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    if (!is_name_char(sql[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < sql.size() && is_name_char(sql[end])) ++end;
    const std::string_view word = sql.substr(pos, end - pos);
    if (take_next) return std::string(word);
    const std::string upper = upper_word(word);
    take_next = upper == "FROM" || upper == "INTO" || upper == "UPDATE";
    pos = end;
  }
  return {};
}

void VaultDamage::found(std::string_view table, std::string_view cause) {
  std::function<void(const std::string&)> listener;
  std::string named;
  {
    std::lock_guard lock(mu_);
    // Later damage is neither logged nor announced, and the first table name stays.
    if (table_) return;
    table_ = table.empty() ? std::string("(unknown)") : std::string(table);
    named = *table_;
    // Taking the listener out under the lock ensures it runs at most once.
    listener = std::exchange(listener_, nullptr);
  }
  log::error(kDamageLogTarget,
             "[DB] The database file is damaged: a read of {} failed ({}); background writes stop until it is "
             "restored or passes the integrity check",
             named, cause);
  // Called without the lock, so a listener may query this object without deadlock.
  if (listener) listener(named);
}

void VaultDamage::record_integrity_check(IntegrityCheck check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

bool VaultDamage::damaged() const {
  std::lock_guard lock(mu_);
  return table_.has_value();
}

std::optional<std::string> VaultDamage::damaged_table() const {
  std::lock_guard lock(mu_);
  return table_;
}

std::optional<IntegrityCheck> VaultDamage::last_integrity_check() const {
  std::lock_guard lock(mu_);
  return check_;
}

bool VaultDamage::background_writes_allowed() const {
  std::lock_guard lock(mu_);
  // A check not yet recorded does not block writes, and a passed one does not lift damage already
  // met.
  return !table_ && (!check_ || check_->passed);
}

Status VaultDamage::intact() const {
  if (damaged()) return fail(damage_error());
  return ok();
}

Status VaultDamage::writable() const {
  if (!background_writes_allowed()) return fail(damage_error());
  return ok();
}

void VaultDamage::on_first_damage(std::function<void(const std::string&)> listener) {
  std::string named;
  {
    std::lock_guard lock(mu_);
    // Testing and storing under one lock means damage found concurrently either sees this listener
    // or is seen here.
    if (!table_) {
      listener_ = std::move(listener);
      return;
    }
    named = *table_;
  }
  if (listener) listener(named);
}

}  // namespace kestro::db
