// What the backend companion is started with beyond its files: the JWT
// secret kept in its data folder, the installation's Telegram API settings,
// and the environment built from them in a fixed order.
//
// Secrets are only ever handed over in the environment; nothing here logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::backend_boot {

inline constexpr std::string_view kJwtSecretFileName = ".jwt_secret";
inline constexpr std::size_t kJwtSecretRandomBytes = 48;
inline constexpr std::size_t kMinJwtSecretBytes = 32;

// Installation settings (empty by default; no key is compiled in).
inline constexpr const char* kTelegramApiIdSetting = "KESTRO_TELEGRAM_API_ID";
inline constexpr const char* kTelegramApiHashSetting = "KESTRO_TELEGRAM_API_HASH";

inline constexpr std::string_view kNodeEnvVar = "NODE_ENV";
inline constexpr std::string_view kJwtSecretVar = "JWT_SECRET";
inline constexpr std::string_view kDataDirVar = "KESTRO_BACKEND_DATA_DIR";
inline constexpr std::string_view kMigrationsDirVar = "MIGRATIONS_DIR";
inline constexpr std::string_view kLocalSecretVar = "KESTRO_LOCAL_SECRET";
inline constexpr std::string_view kChatModelVar = "KESTRO_CHAT_MODEL";
inline constexpr std::string_view kTelegramApiIdVar = "TELEGRAM_API_ID";
inline constexpr std::string_view kTelegramApiHashVar = "TELEGRAM_API_HASH";
inline constexpr std::string_view kDbKeyVar = "KESTRO_DB_KEY";
inline constexpr std::string_view kDbKeyRetiredVar = "KESTRO_DB_KEY_RETIRED";

// The trimmed content of ".jwt_secret" in `data_dir` when it is text of at
// least kMinJwtSecretBytes bytes (read without following a link);
// otherwise a new secret of 96 lower-case hex digits, stored there as a
// 0600 file (a failed write is ignored: the secret then serves this run).
std::string load_or_make_jwt_secret(const std::filesystem::path& data_dir);

struct TelegramSettings {
  std::string api_id;
  std::string api_hash;
};
// The settings from the environment (absent: empty).
TelegramSettings telegram_settings();

struct BackendEnvInput {
  std::string jwt_secret;
  std::filesystem::path data_dir;
  std::filesystem::path migrations_dir;
  std::string local_secret;
  std::string chat_model;
  TelegramSettings telegram;
  std::optional<std::string> db_key;
  std::optional<std::string> retired_db_key;
};

struct BackendEnv {
  // Set on top of the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> set;
  // Variables given only on a condition that does not hold now: removed from
  // the inherited environment, so the backend never sees a stale one.
  std::vector<std::string> unset;
};

BackendEnv backend_environment(const BackendEnvInput& input);

// A path as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestro::backend_boot
