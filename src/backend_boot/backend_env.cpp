/*
 * Builds the variables a backend process is started with and keeps the JWT secret that is one of
 * them. telegram_settings reads two strings from this process's environment, and
 * load_or_make_jwt_secret returns the stored secret or a new one. Both results have a place in
 * BackendEnvInput, which backend_environment turns into a list to set and a list to unset,
 * touching neither files nor the running environment.
 */
#include "backend_boot/backend_env.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "base/hex.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::backend_boot {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxJwtSecretFileBytes = 64 * 1024;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The empty check is needed because std::all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c); });
}

}  // namespace

std::string load_or_make_jwt_secret(const fs::path& data_dir) {
  const fs::path file = data_dir / kJwtSecretFileName;
  if (auto content = read_file_no_follow(file, kMaxJwtSecretFileBytes); content && utf8::is_valid(*content)) {
    const std::string_view trimmed = text::trim_white_space(*content);
    // Measured after trimming: 31 characters inside blanks still count as 31 and lead to a new
    // secret.
    if (trimmed.size() >= kMinJwtSecretBytes) return std::string(trimmed);
  }
  std::vector<std::uint8_t> bytes(kJwtSecretRandomBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) panic("the system's random source failed");
  // 48 bytes give 96 digits, enough to pass the length check above on the next start.
  std::string secret = to_hex(std::span<const std::uint8_t>(bytes));
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  (void)replace_file_private(file, secret);
  return secret;
}

TelegramSettings telegram_settings() { return {setting(kTelegramApiIdSetting), setting(kTelegramApiHashSetting)}; }

std::string path_text(const fs::path& path) { return utf8::to_valid(path.native()); }

BackendEnv backend_environment(const BackendEnvInput& in) {
  BackendEnv env;
  const auto set = [&env](std::string_view name, std::string value) { env.set.emplace_back(name, std::move(value)); };
  set(kNodeEnvVar, "production");
  set(kJwtSecretVar, in.jwt_secret);
  set(kDataDirVar, path_text(in.data_dir));
  set(kMigrationsDirVar, path_text(in.migrations_dir));
  set(kLocalSecretVar, in.local_secret);
  set(kChatModelVar, in.chat_model);
  // The pair is set or unset as a whole: "12345678" with an empty hash unsets both.
  if (all_digits(in.telegram.api_id) && !in.telegram.api_hash.empty()) {
    set(kTelegramApiIdVar, in.telegram.api_id);
    set(kTelegramApiHashVar, in.telegram.api_hash);
  } else {
    env.unset.emplace_back(kTelegramApiIdVar);
    env.unset.emplace_back(kTelegramApiHashVar);
  }
  // Presence decides, not content: an empty string held here would still be set.
  if (in.db_key) {
    set(kDbKeyVar, *in.db_key);
  } else {
    env.unset.emplace_back(kDbKeyVar);
  }
  if (in.retired_db_key) {
    set(kDbKeyRetiredVar, *in.retired_db_key);
  } else {
    env.unset.emplace_back(kDbKeyRetiredVar);
  }
  return env;
}

}  // namespace kestro::backend_boot
