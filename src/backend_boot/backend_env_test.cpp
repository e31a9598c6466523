/*
 * Tests the secret file, the environment lists and the Telegram settings with real temporary
 * folders and environment variables. The secret tests prepare a data folder, call
 * load_or_make_jwt_secret and compare the returned text with what is then on disk. The environment
 * test runs table rows through backend_environment and compares whole name lists, so a missing,
 * extra or misplaced variable fails it.
 */
#include "backend_boot/backend_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::backend_boot {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type bits, which leaves a value comparable with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(JwtSecretTest, ShortOrMissingSecretsAreReplacedAndLongOnesUsedTrimmed) {
  const std::string forty(40, 'k');
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::optional<std::string> expected;  // nullopt: a new secret
  };
  // The rows sit on both sides of the 32 byte minimum. "31 inside blanks" is 35 bytes in the file,
  // so it is refused only if the length is taken after trimming. The 40 bytes of 0xFF are long
  // enough, so only the UTF-8 check can refuse them.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"31 characters", std::string(31, 'a'), std::nullopt},
      {"31 inside blanks", "  " + std::string(31, 'a') + "\n\n", std::nullopt},
      {"exactly 32", std::string(32, 'b'), std::string(32, 'b')},
      {"40 inside blanks", " \t\n" + forty + "\r\n ", forty},
      {"not text", std::string(40, '\xFF'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    // Not created for the "missing" row, so there the function has to make the folder itself.
    const fs::path data = temp / "backend-data";
    if (c.content) {
      fs::create_directories(data);
      write_file(data / ".jwt_secret", *c.content);
    }
    const std::string secret = load_or_make_jwt_secret(data);
    if (c.expected) {
      EXPECT_EQ(secret, *c.expected);
      // Trimming affects the returned text only; the blanks stay in the file.
      EXPECT_EQ(read_file(data / ".jwt_secret"), *c.content);  // left as it was
    } else {
      EXPECT_EQ(secret.size(), 96u);
      EXPECT_TRUE(is_lower_hex(secret));
      EXPECT_EQ(read_file(data / ".jwt_secret"), secret);
      EXPECT_EQ(mode_of(data / ".jwt_secret"), 0600u);
      // The next start reads the same secret back.
      EXPECT_EQ(load_or_make_jwt_secret(data), secret);
    }
    // No temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".jwt_secret"});
  }
}

TEST(JwtSecretTest, ALinkIsNeitherReadNorWrittenThrough) {
  TempDir temp;
  const fs::path data = temp / "backend-data";
  fs::create_directories(data);
  // Long enough and valid as a secret: had the link been followed for reading, the result would be
  // these 40 characters, not 96 new ones.
  const std::string outside(40, 'o');
  write_file(temp / "outside", outside);
  fs::create_symlink(temp / "outside", data / ".jwt_secret");
  const std::string secret = load_or_make_jwt_secret(data);
  EXPECT_EQ(secret.size(), 96u);
  EXPECT_EQ(read_file(temp / "outside"), outside);
  // The link itself was replaced by a file, while its target kept its content.
  EXPECT_FALSE(fs::is_symlink(data / ".jwt_secret"));
  EXPECT_EQ(read_file(data / ".jwt_secret"), secret);

  // A folder that cannot be written: the secret still serves this run.
  TempDir blocked;
  // With a file in the folder's place, both creating the folder and writing the secret fail.
  // Unlike removed permissions, this also works when the tests run as root.
  write_file(blocked / "backend-data", "a file, not a folder");
  EXPECT_EQ(load_or_make_jwt_secret(blocked / "backend-data").size(), 96u);
}

// Keeps the order and any duplicates, so comparing the result checks the sequence as well as the
// names.
std::vector<std::string> names(const BackendEnv& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env.set) out.push_back(name);
  return out;
}

TEST(BackendEnvTest, VariablesComeInOrderAndConditionalOnesOnlyWhenTheirConditionHolds) {
  BackendEnvInput in;
  in.jwt_secret = "jwt";
  in.data_dir = "/data/backend-data";
  in.migrations_dir = "/data/app-backend-x/drizzle_sqlite";
  in.local_secret = "local";
  in.chat_model = "gemma4:e2b";

  struct Case {
    TelegramSettings telegram;
    bool telegram_given;
  };
  // After the valid row, three rows break one condition each: no id, a letter in the id, no hash.
  // The last row has neither value.
  const std::vector<Case> cases = {
      {{"12345678", "0123456789abcdef0123456789abcdef"}, true},
      {{"", "0123456789abcdef0123456789abcdef"}, false},
      {{"1234567a", "0123456789abcdef0123456789abcdef"}, false},
      {{"12345678", ""}, false},
      {{"", ""}, false},
  };
  for (const Case& c : cases) {
    // Five Telegram rows with and without keys make ten runs, which shows that the two conditions
    // don't influence each other.
    for (bool keys : {false, true}) {
      SCOPED_TRACE(c.telegram.api_id + "/" + c.telegram.api_hash + (keys ? " with keys" : ""));
      in.telegram = c.telegram;
      in.db_key = keys ? std::optional<std::string>(std::string(64, 'c')) : std::nullopt;
      in.retired_db_key = keys ? std::optional<std::string>(std::string(64, 'd')) : std::nullopt;
      const BackendEnv env = backend_environment(in);
      // Built in the order backend_environment appends: six fixed names, then the Telegram pair,
      // then the keys. The unset list follows the same order.
      std::vector<std::string> expected = {"NODE_ENV",       "JWT_SECRET",          "KESTRO_BACKEND_DATA_DIR",
                                           "MIGRATIONS_DIR", "KESTRO_LOCAL_SECRET", "KESTRO_CHAT_MODEL"};
      std::vector<std::string> unset;
      if (c.telegram_given) {
        expected.insert(expected.end(), {"TELEGRAM_API_ID", "TELEGRAM_API_HASH"});
      } else {
        unset.insert(unset.end(), {"TELEGRAM_API_ID", "TELEGRAM_API_HASH"});
      }
      if (keys) {
        expected.insert(expected.end(), {"KESTRO_DB_KEY", "KESTRO_DB_KEY_RETIRED"});
      } else {
        unset.insert(unset.end(), {"KESTRO_DB_KEY", "KESTRO_DB_KEY_RETIRED"});
      }
      EXPECT_EQ(names(env), expected);
      EXPECT_EQ(env.unset, unset);
      // These indexes hold in each run because the unconditional variables come before the
      // conditional ones.
      EXPECT_EQ(env.set[0].second, "production");
      EXPECT_EQ(env.set[2].second, "/data/backend-data");
      EXPECT_EQ(env.set[3].second, "/data/app-backend-x/drizzle_sqlite");
    }
  }
  // The literals are split because a hex escape takes in every hex digit after it, and "b" is one.
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(path_text(fs::path("/data/a\xFF"
                               "b")),
            "/data/a\xEF\xBF\xBD"
            "b");
}

TEST(BackendEnvTest, TelegramSettingsComeFromTheInstallationEnvironment) {
  {
    testing::ScopedEnv id(kTelegramApiIdSetting, "12345678");
    testing::ScopedEnv hash(kTelegramApiHashSetting, "h");
    EXPECT_EQ(telegram_settings().api_id, "12345678");
    EXPECT_EQ(telegram_settings().api_hash, "h");
  }
  // The block above has ended, so its values no longer overlap with this case, where absent
  // variables must read as empty strings.
  testing::ScopedEnv id(kTelegramApiIdSetting, std::nullopt);
  testing::ScopedEnv hash(kTelegramApiHashSetting, std::nullopt);
  EXPECT_EQ(telegram_settings().api_id, "");
  EXPECT_EQ(telegram_settings().api_hash, "");
}

}  // namespace
}  // namespace kestro::backend_boot
