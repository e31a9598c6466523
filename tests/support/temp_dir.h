// Test helpers: a private temporary folder removed at the end of the test,
// scoped environment variables, and the paths of fixtures and built files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// tests/data in the source tree.
std::filesystem::path test_data_dir();
// The build's bin folder (where the program, the tests and the run-time
// libraries live).
std::filesystem::path build_bin_dir();

std::string read_file(const std::filesystem::path& path);
// Every regular file below `dir`, read and joined (for checks that a text
// was written nowhere).
std::string files_text(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace kestro::testing
