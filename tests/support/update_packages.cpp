/*
 * Makes signing keys, signatures and packages by running minisign and tar on files in temporary
 * folders, then hands the results back as strings. An UpdateSigner keeps one key pair for its
 * life, and both signing and checking use it. Setup commands go through run_ok, where a non-zero
 * exit fails the test, whereas a rejected signature is an ordinary false.
 */
#include "tests/support/update_packages.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/run_program.h"

namespace kestro::testing {
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void run_ok(const fs::path& program, const std::vector<std::string>& args) {
  const ProgramRun run = run_program(program, args);
  EXPECT_EQ(run.exit_code, 0) << program << " failed: " << run.err;
}

}  // namespace

std::string base64_text(std::string_view bytes) {
  // Each started group of three bytes gives four characters, and EVP_EncodeBlock adds a NUL. Four
  // bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

UpdateSigner::UpdateSigner() {
  // -W makes a key without a password, so neither this call nor later signing waits for input.
  run_ok("/usr/bin/minisign", {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  public_key_ = base64_text(read_bytes(dir_ / "key.pub"));
}

std::string UpdateSigner::sign(std::string_view bytes, std::string_view trusted_comment, bool legacy) const {
  const fs::path file = dir_ / "package";
  write_bytes(file, bytes);
  std::vector<std::string> args = {"-S",
                                   "-s",
                                   (dir_ / "key.sec").string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   (dir_ / "package.minisig").string(),
                                   "-t",
                                   std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  run_ok("/usr/bin/minisign", args);
  return base64_text(read_bytes(dir_ / "package.minisig"));
}

bool UpdateSigner::minisign_accepts(std::string_view bytes, std::string_view signature) const {
  const fs::path file = dir_ / "checked";
  write_bytes(file, bytes);
  // The signature comes as base64 of the file; decode it with the tool's twin.
  std::string decoded(signature.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()));
  // Text that is not valid base64 counts as not accepted, without running minisign.
  if (n < 0) return false;
  // Five bytes encode to eight characters ending in one "="; decoding returns 6, and the loop
  // below takes off one to give 5.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = signature.size(); i > 0 && signature[i - 1] == '='; --i) --len;
  decoded.resize(len);
  write_bytes(dir_ / "checked.minisig", decoded);
  const ProgramRun run = run_program("/usr/bin/minisign", {"-V", "-q", "-p", (dir_ / "key.pub").string(), "-m",
                                                           file.string(), "-x", (dir_ / "checked.minisig").string()});
  // Calls run_program directly, not run_ok, because tests may expect a refusal here.
  return run.exit_code == 0;
}

std::string make_update_package(std::string_view version, std::string_view folder_version, std::size_t filler) {
  TempDir dir;
  // A separate folder version lets the two disagree: version "1.2.0" with folder version "1.3.0"
  // gives kestro-1.3.0/VERSION holding 1.2.0.
  const std::string folder = "kestro-" + std::string(folder_version.empty() ? version : folder_version);
  fs::create_directories(dir / folder);
  write_bytes(dir / folder / "VERSION", std::string(version) + "\n");
  if (filler > 0) {
    // Bytes zstd cannot shrink, so the package is about as large as asked.
    std::mt19937 random(7);
    std::string bytes(filler, '\0');
    // The generator's seed is fixed, so a given size yields the same filler on every run.
    for (char& c : bytes) c = static_cast<char>(random());
    write_bytes(dir / folder / "filler.bin", bytes);
  }
  // -C makes the archived names start at the kestro- folder instead of the temporary path, and the
  // package lies beside that folder, so it does not pack itself.
  run_ok("/usr/bin/tar", {"--zstd", "-cf", (dir / "package.tar.zst").string(), "-C", dir.path().string(), folder});
  return read_bytes(dir / "package.tar.zst");
}

}  // namespace kestro::testing
