// The office files in tests/data/office/ were written by a real office suite
// (scripts/make-office-samples.sh); each holds the sentence of its
// sources/<format>.txt.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "extractor_formats/document_kinds.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;

std::string source_sentence(const fs::path& office, std::string_view format) {
  std::string sentence = testing::read_file(office / "sources" / (std::string(format) + ".txt"));
  while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r')) sentence.pop_back();
  return sentence;
}

TEST(OfficeSamples, RealProducerFilesAreSniffedAndExtracted) {
  const fs::path office = testing::test_data_dir() / "office";
  struct Case {
    std::string_view format;
    std::string_view kind;
    // Whether the program reads this kind's text; a kind without a reader
    // answers its "no reader for ..." reason.
    bool read_today;
  };
  const Case cases[] = {
      {"docx", kind::kDocx, true}, {"odt", kind::kOdt, true}, {"doc", kind::kDoc, false},  {"xlsx", kind::kXlsx, true},
      {"ods", kind::kOds, true},   {"xls", kind::kXls, true}, {"pptx", kind::kPptx, true}, {"odp", kind::kOdp, true},
  };
  testing::TempDir home;
  testing::TempDir files;
  for (const auto& c : cases) {
    const fs::path sample = office / ("sample." + std::string(c.format));
    ASSERT_TRUE(fs::exists(sample)) << sample;
    EXPECT_LT(fs::file_size(sample), 30u * 1024) << sample;

    const int fd = ::open(sample.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << sample;
    EXPECT_EQ(sniff_document_kind(OpenFile{fd}), c.kind) << sample;
    ::close(fd);

    // Under a name that says nothing, so the content alone decides.
    const fs::path renamed = files / ("sample-" + std::string(c.format) + ".dat");
    fs::copy_file(sample, renamed);
    const Answer a = invoke(home, "extract_file_text", renamed);
    if (c.read_today) {
      EXPECT_TRUE(a.ok) << sample << ": " << a.text;
      EXPECT_NE(a.text.find(source_sentence(office, c.format)), std::string::npos) << sample << ": " << a.text;
    } else {
      EXPECT_FALSE(a.ok) << sample << ": " << a.text;
      EXPECT_EQ(a.text, unreadable_format_reason(c.kind)) << sample;
    }
  }
}

}  // namespace
}  // namespace kestro::extractor
