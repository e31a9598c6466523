// PDF text through the built program, with and without the PDFium library
// beside it.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extractor/pdf_objects.h"
#include "extractor/pdfium.h"
#include "extractor_formats/pdf_reader.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A program from the build's bin folder placed in `dir` without the
// libraries beside it (a hard link, so /proc/self/exe names `dir`).
fs::path place_program(const std::string& name, const fs::path& dir) {
  const fs::path target = dir / name;
  std::error_code ec;
  // The error_code form keeps a failed link, for instance across file systems, from throwing, so
  // the copy can take its place.
  fs::create_hard_link(testing::build_bin_dir() / name, target, ec);
  if (ec) fs::copy_file(testing::build_bin_dir() / name, target);
  return target;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one byte after the last match, so overlapping matches would count too: "aa"
  // is found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every line of the program's log files under `home` that holds `part`.
std::vector<std::string> log_lines(const fs::path& home, const std::string& part) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    // rfind with position 0 matches only at the start of the name, so a name that continues after
    // "kestro.log" is read as well.
    if (!entry.is_regular_file() || entry.path().filename().string().rfind("kestro.log", 0) != 0) continue;
    std::istringstream in(testing::read_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

struct Expected {
  std::string name;
  bool ok;
  std::string answer;
};

// The answers both ways of reading must give.
std::vector<Expected> expected_answers(const fs::path& random_pdf) {
  // A fixed seed makes the junk the same on every run; the file and the direct parse below use the
  // same bytes, so their error messages can be compared.
  std::mt19937 generator(7);
  std::string junk(3000, '\0');
  for (char& c : junk) c = static_cast<char>(generator() & 0xFF);
  junk[0] = 'x';
  testing::write_file(random_pdf, junk);
  auto parsed = PdfDocument::open_memory(junk);
  EXPECT_FALSE(parsed.has_value());
  // The expected message comes from the parser itself, so only the prefix and the passing on of
  // the message are under test.
  const std::string qpdf_text = parsed ? "" : parsed.error().message;
  return {
      {"locked.pdf", false, std::string(kPdfPasswordProtected)},
      {"owner-only.pdf", true,
       "Quarterly report 2026\nRevenue grew by 12 percent in the third quarter.\nCaf\u00e9 costs were flat.\n"
       "Page two\nThe team will travel to the coast in August.\n"},
      {"scan.pdf", false, std::string(kPdfNoText)},
      {random_pdf.string(), false, std::string(kPdfParseError) + qpdf_text},
      {"private-use.pdf", false, std::string(kPdfUnreadable)},
  };
}

void check_answers(const fs::path& program, const std::vector<Expected>& cases, std::size_t rejections_per_file) {
  for (const auto& c : cases) {
    // A fresh home for each case keeps the log lines counted below to this one run.
    testing::TempDir home;
    // A name with a slash is a path of its own, here the junk file; the others are fixtures.
    const fs::path path = c.name.find('/') == std::string::npos ? fixture("pdf-text/" + c.name) : fs::path(c.name);
    const Answer a = invoke(home, "extract_file_text", path, program);
    EXPECT_EQ(a.ok, c.ok) << program << " " << c.name << ": " << a.text;
    EXPECT_EQ(a.text, c.answer) << program << " " << c.name;
    if (c.name == "private-use.pdf") {
      const auto lines = log_lines(home.path(), "[extractor] PDF text rejected as unreadable (");
      EXPECT_EQ(lines.size(), rejections_per_file) << program;
      for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("(junk characters)"));
    }
  }
}

TEST(PdfProgram, AnswersWithAndWithoutPdfium) {
  testing::TempDir files;
  const auto cases = expected_answers(files / "x.pdf");
  // With PDFium both readers judge the private-use text: one line each.
  check_answers(testing::kestro_desktop_path(), cases, 2);

  testing::TempDir bare;
  const fs::path program = place_program("kestro_desktop", bare.path());
  // If the library lay here, the second half would only repeat the first, and the expected single
  // rejection would be wrong.
  ASSERT_FALSE(fs::exists(bare / "libpdfium.so"));
  check_answers(program, cases, 1);
}

// Puts copies of the library in the working folder and on LD_LIBRARY_PATH, but not beside the
// probe, and expects neither copy to be mapped.
TEST(PdfProgram, LibraryIsLoadedOnlyFromTheProgramFolder) {
  testing::TempDir root;
  for (const char* sub : {"prog", "cwd", "libs"}) fs::create_directories(root / sub);
  const fs::path probe = place_program("pdf_binding_probe", root / "prog");
  const fs::path real = testing::build_bin_dir() / kPdfiumLibraryName;
  ASSERT_TRUE(fs::exists(real));
  fs::copy_file(real, root / "cwd" / kPdfiumLibraryName);
  fs::copy_file(real, root / "libs" / kPdfiumLibraryName);

  std::vector<std::string> args;
  for (int i = 0; i < 10; ++i) {
    args.push_back(fixture("pdf-text/two-pages.pdf").string());
    args.push_back(fixture("pdf-text/type0.pdf").string());
  }
  // The working folder belongs to the whole process, so it is put back before the assertions below
  // can leave the test.
  const fs::path previous = fs::current_path();
  fs::current_path(root / "cwd");
  const auto run = testing::run_program(probe, args, {{"LD_LIBRARY_PATH", (root / "libs").string()}});
  fs::current_path(previous);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("mapped:")));
  // Twenty documents, one warning naming the one path tried.
  EXPECT_EQ(count_of(run.err, "PDFium unavailable"), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("[extractor] PDFium unavailable at " + (root / "prog" / "libpdfium.so").string() +
                                 " \u2014 only the built-in PDF reader will be used: No such file or directory"));
  // The probe shows line ends as "|", and each of the two files was passed ten times.
  EXPECT_EQ(count_of(run.out, "ok Quarterly report 2026|"), 10u) << run.out;
  EXPECT_EQ(count_of(run.out, "ok Thanks for the maps|smile \U0001F600 and CDE codes|"), 10u) << run.out;

  // The same probe beside the library does map it (the check above can see it).
  const auto beside = testing::run_program(testing::build_bin_dir() / "pdf_binding_probe", {args[0]});
  ASSERT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_THAT(beside.out, HasSubstr("mapped: "));
  // The mapped path must be the one in the bin folder, which also proves that the probe's output
  // would have shown a decoy.
  EXPECT_THAT(beside.out, HasSubstr(real.string()));
  EXPECT_THAT(beside.err, ::testing::Not(HasSubstr("PDFium unavailable")));
}

}  // namespace
}  // namespace kestro::extractor
