// The generated extraction fixtures and the file commands through the built
// program, for this module's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::extractor {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KESTRO_EXTRACTION_FIXTURES) / name;
}

inline std::string fixture_bytes(const std::string& name) { return testing::read_file(fixture(name)); }

// One command through the built program; the answer (or error text) as
// printed, JSON strings unquoted.
struct Answer {
  bool ok = false;
  std::string text;
};

// Points HOME and the XDG directories into `home`, so a run keeps off the user's own files, and
// calls given the same `home` share data and cache.
inline Answer invoke(const testing::TempDir& home, std::string_view command, const std::filesystem::path& path,
                     const std::filesystem::path& program = testing::kestro_desktop_path()) {
  json::Object args{{"path", json::Value(path.string())}};
  std::filesystem::create_directories(home / "run");
  // The XDG rules want the runtime directory open to its owner only, whatever the umask left on
  // it.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const auto run = testing::run_program(program, {"invoke", std::string(command), json::Value(std::move(args)).dump()},
                                        {{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                         {"XDG_RUNTIME_DIR", (home / "run").string()}});
  Answer answer;
  answer.ok = run.exit_code == 0;
  std::string out = run.out;
  // Takes off one newline at most, so further ones stay part of the answer.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (answer.ok) {
    auto value = json::parse(out);
    // A non-fatal check: when the output is not a JSON string the test is marked failed but goes
    // on, with ok true and text empty.
    EXPECT_TRUE(value && value->is_string()) << run.out << run.err;
    if (value && value->if_string()) answer.text = *value->if_string();
  } else {
    // An error is taken from standard output as it stands, without JSON parsing; standard error is
    // not included.
    answer.text = out;
  }
  return answer;
}

}  // namespace kestro::extractor
