/*
 * Tests how PIN counters and clock times are read and how PIN hashes are made and checked. The
 * hash tests share a fixture with its own migrated database, an in-memory credential store and a
 * manual clock. They write a hash straight into the PIN's configuration row before calling
 * check_master_pin_hash, so the stored text need not come from hash_master_pin. One test exchanges
 * hashes with outside Argon2 tools and skips what a missing tool would check.
 */
#include "vault_session/master_pin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/config_store.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::vault_session {
namespace {

namespace fs = std::filesystem;

TEST(MasterPinTest, CountersReadAsUnsignedDecimalsWithAnOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    // The limit is inclusive: 4294967295 is read, and 4294967296 gives nothing rather than
    // wrapping to 0.
    EXPECT_EQ(parse_pin_counter(c.text, UINT32_MAX), c.value) << c.text;
  }
  EXPECT_EQ(parse_pin_counter("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_pin_counter("18446744073709551616", UINT64_MAX), std::nullopt);

  // A time before the epoch reads as 0, not as a huge unsigned number, and 1999 ms is cut to 1
  // second, not rounded to 2.
  ManualClock before_1970(SystemTime{} - std::chrono::seconds(5));
  EXPECT_EQ(unix_time_now(before_1970), 0u);
  ManualClock at(SystemTime{} + std::chrono::milliseconds(1999));
  EXPECT_EQ(unix_time_now(at), 1u);
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

int run(const std::string& command) { return std::system(command.c_str()); }

// Standard output of `command`, nothing when it fails.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the command and gives its exit status, so output already collected from a
  // failed command is dropped here.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class PinHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quiet_sqlcipher_log();
    pool_ = testing::migrated_test_pool(dir_ / "pin.db");
    ASSERT_TRUE(pool_);
  }
  // Declared before pool_, so it is destroyed after the fixture has let go of the pool whose file
  // lies in it.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
  platform::MemoryCredentialStore store_;
  ManualClock clock_;
};

TEST_F(PinHashTest, HashesInteroperateWithIndependentArgon2Implementations) {
  auto ours = hash_master_pin("1234");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  EXPECT_NE(hash_master_pin("1234").value(), *ours);  // a fresh salt each time

  if (run(python() + " -c 'import argon2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-argon2 is not installed";
  }
  // The hash contains "$", which the shell would expand, so it stands in single quotes. verify
  // raises on a mismatch, which makes Python exit with a non-zero status.
  const std::string verify =
      python() + " -c 'import sys, argon2; argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2])' '" + *ours + "' ";
  EXPECT_EQ(run(verify + "1234 >/dev/null 2>&1"), 0);
  EXPECT_NE(run(verify + "1235 >/dev/null 2>&1"), 0);

  if (run("command -v argon2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "Debian's argon2 command is not installed";
  // printf adds no newline, which would otherwise be hashed as part of the PIN. output_of strips
  // the newline after the printed hash before it is stored.
  auto theirs = output_of("printf 1234 | argon2 saltsaltsalt16by -id -t 2 -k 19456 -p 1 -l 32 -e");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(config::write_config_row(*pool_, config::kMasterPinHashKey, *theirs));
  EXPECT_EQ(check_master_pin_hash(*pool_, store_, clock_, "1234").value(), true);
  // A wrong PIN comes back as an error with the tries left; the value false is kept for a missing
  // PIN.
  auto refused = check_master_pin_hash(*pool_, store_, clock_, "1235");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.");
}

TEST_F(PinHashTest, AMalformedStoredHashIsRefusedUncounted) {
  EXPECT_EQ(check_master_pin_hash(*pool_, store_, clock_, "1234").value(), false);  // no PIN: nothing counted
  const std::string good = hash_master_pin("1234").value();
  const std::string malformed[] = {
      "",
      "plain-1234",
      "$argon2x$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0",
      "$argon2id$v=19$m=19456,t=0,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2Fs$aGFzaGhhc2hoYXNoaGFzaA",  // salt shorter than 8 bytes
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFz!aGhhc2hoYXNoaGFzaA",
      good.substr(0, good.size() - 1) + "=",
  };
  for (const std::string& phc : malformed) {
    ASSERT_TRUE(config::write_config_row(*pool_, config::kMasterPinHashKey, phc));
    auto checked = check_master_pin_hash(*pool_, store_, clock_, "1234");
    ASSERT_FALSE(checked) << phc;
    EXPECT_EQ(checked.error().message, "Decoding failed") << phc;
    // One stored text, "plain-1234", holds the same digits as the PIN, so this also catches an
    // error that quotes the row.
    EXPECT_EQ(checked.error().message.find("1234"), std::string::npos);
  }
  EXPECT_TRUE(store_.writes().empty());  // nothing counted, nothing cleared
}

}  // namespace
}  // namespace kestro::vault_session
