/*
 * Hashes bytes in memory through OpenSSL and files through the b3sum program.
 */
#include "tests/support/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "tests/support/run_program.h"

namespace kestro::testing {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string b3sum(const std::filesystem::path& file) {
  auto run = run_program("/usr/bin/b3sum", {"--no-names", file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // A 32-byte digest is 64 hexadecimal digits, so the cut drops the line end; empty output stays
  // empty.
  return run.out.substr(0, 64);
}

}  // namespace kestro::testing
