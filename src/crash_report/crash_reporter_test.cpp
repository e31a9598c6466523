/*
 * Checks crash records at two levels: the formatter is called directly on fixed fields, while the
 * installed handlers are exercised in a child process, because a real crash would end the test run
 * itself. For the second kind, crash() runs the fixture program with a folder and a mode, then
 * reads back whatever the child left in that folder, and small helpers turn the parsed records and
 * file names into comparable values. Each such run gets its own temporary folder, so the number of
 * records found belongs to one crash.
 */
#include "crash_report/crash_reporter.h"

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::crash_report {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string format(const CrashFields& fields) {
  std::vector<char> buffer(64 * 1024);
  const std::size_t n = format_crash_record(fields, buffer.data(), buffer.size());
  return std::string(buffer.data(), n);
}

TEST(CrashRecordTest, RecordIsCompactJsonWithTheKeysInOrder) {
  struct Case {
    CrashFields fields;
    std::string expected;
  };
  // The expected texts are written out whole, so spacing, key order and escapes are compared byte
  // for byte. In the last case a lone FF and the sequence E2 82, which lacks its third byte, each
  // become one U+FFFD: three bad bytes give two replacements, while the valid C3 A9 passes through
  // unchanged.
  const std::vector<Case> cases = {
      {{"queue lost its head", "src/x.cpp", 12, 7, "worker", "0.1.15", 1700000000},
       R"({"kind":"panic","message":"queue lost its head","location":"src/x.cpp:12:7","thread":"worker",)"
       R"("version":"0.1.15","os":"linux","at":"epoch:1700000000"})"},
      // No thread name, a clock before 1970.
      {{"m", "unknown", 0, 0, "", "0.1.15", -5},
       R"({"kind":"panic","message":"m","location":"unknown:0:0","thread":"unnamed",)"
       R"("version":"0.1.15","os":"linux","at":"epoch:0"})"},
      // Quotes, backslashes, control characters and bytes that are not UTF-8.
      {{"a \"b\" \\ c\n\t\x01 \xC3\xA9 \xFF\xE2\x82 end", "dir \"q\"/f.cpp", 1, 2, "w\"1", "v", 0},
       R"({"kind":"panic","message":"a \"b\" \\ c\n\t\u0001 )"
       "\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end"
       R"(","location":"dir \"q\"/f.cpp:1:2","thread":"w\"1","version":"v","os":"linux","at":"epoch:0"})"},
  };
  for (const Case& c : cases) {
    const std::string record = format(c.fields);
    EXPECT_EQ(record, c.expected);
    // The order-keeping parse lets the keys be compared as a sequence, and shows that the record
    // is JSON to a real parser as well as equal to the expected text.
    auto parsed = json::parse_keeping_order(record);
    ASSERT_TRUE(parsed.has_value()) << record;
    std::vector<std::string> keys;
    for (const auto& member : *parsed->if_object()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "location", "thread", "version", "os", "at"}));
  }
}

TEST(CrashRecordTest, LongMessagesAreCutAtACharacterAndASmallBufferGivesNothing) {
  // Two-byte characters across the limit: the cut never splits one.
  const std::string message(kMaxCrashMessage + 1, 'a');
  // One single-byte character followed by two-byte ones makes every length odd, so the even limit
  // of 8192 falls inside a character. The cut must then step back to 8191 bytes, while the plain
  // message of 8193 bytes keeps exactly 8192.
  std::string accented = "a";
  while (accented.size() < kMaxCrashMessage + 10) accented += "\xC3\xA9";
  for (const std::string& m : {message, accented}) {
    auto parsed = json::parse(format({m, "f", 1, 1, "t", "v", 0}));
    ASSERT_TRUE(parsed.has_value());
    const std::string kept =
        parsed->if_object()->at("message").if_string() ? *parsed->if_object()->at("message").if_string() : "";
    EXPECT_LE(kept.size(), kMaxCrashMessage);
    // One byte below the limit is the most a cut between two-byte characters can lose; a lower
    // result would mean that text was dropped needlessly.
    EXPECT_GE(kept.size(), kMaxCrashMessage - 1);
    EXPECT_EQ(m.compare(0, kept.size(), kept), 0);
  }
  // The kind and message members alone take 36 bytes here, so the location cannot fit in 40. The
  // result must be 0 and not the length of a truncated record.
  char small[40];
  EXPECT_EQ(format_crash_record({"message", "f", 1, 1, "t", "v", 0}, small, sizeof(small)), 0u);
}

// The fixture crashed as `mode`; its records and how it ended.
struct Crash {
  testing::ProgramRun run;
  std::vector<json::Value> records;
  std::vector<std::string> names;
};

// Runs the fixture to its end before the folder is read, so the records are complete or absent by
// then. The caller's sanitizer options are kept and the handler switches are appended after them,
// with the leading colon as separator; an unset variable counts as empty text.
Crash crash(const fs::path& dir, const std::string& mode) {
  // The sanitizers' own handlers off, so the reporter's handler is the one
  // that runs, as in the shipped program.
  const std::string off = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  Crash c;
  c.run = testing::run_program(testing::build_bin_dir() / "crash_report_fixture", {dir.string(), mode},
                               {{"ASAN_OPTIONS", std::string(asan ? asan : "") + off},
                                {"UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + off}});
  // With the error code, a folder that cannot be opened gives an empty loop, so the test fails on
  // its record count and not on an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    c.names.push_back(entry.path().filename().string());
    auto parsed = json::parse_keeping_order(testing::read_file(entry.path()));
    // A file that does not parse still adds a null value, which keeps records and names the same
    // length and lets an index mean the same file in both.
    c.records.push_back(parsed ? *parsed : json::Value());
  }
  return c;
}

// The two marker texts stand in for a missing key and for a value of another type, so a failed
// comparison shows which of them happened.
std::string field(const json::Value& record, std::string_view key) {
  const json::Object* object = record.if_object();
  if (object == nullptr || !object->contains(key)) return "<missing>";
  const std::string* text = object->at(key).if_string();
  return text ? *text : "<not text>";
}

bool named_like_a_crash(const std::string& name) {
  if (!name.starts_with("crash-") || !name.ends_with(".json")) return false;
  // The prefix has 6 characters and the suffix 5, hence 11. For "crash-17.json", 13 characters
  // long, this takes 2 from position 6, "17". A name that passed the check above has at least 11
  // characters, so the subtraction cannot wrap; "crash-.json" leaves no digits and is refused.
  const std::string digits = name.substr(6, name.size() - 11);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST(CrashReporterTest, PanicInANamedThreadLeavesOneRecordWithItsLocation) {
  TempDir temp;
  const fs::path dir = temp / "roaming" / "crashes";  // made by the installation
  Crash c = crash(dir, "panic");
  EXPECT_EQ(c.run.signal, SIGABRT) << c.run.err;
  // The previous hook still printed the usual report.
  EXPECT_NE(c.run.err.find("thread 'worker' panicked at "), std::string::npos) << c.run.err;
  ASSERT_EQ(c.records.size(), 1u) << c.run.err;
  EXPECT_TRUE(named_like_a_crash(c.names[0])) << c.names[0];
  const json::Value& r = c.records[0];
  std::vector<std::string> keys;
  for (const auto& member : *r.if_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "location", "thread", "version", "os", "at"}));
  EXPECT_EQ(field(r, "kind"), "panic");
  EXPECT_EQ(field(r, "message"), "the worker's queue lost its head: \"3\" items");
  // The fixture prints the source position of its panic on standard output, so the expected
  // location follows the fixture's code and needs no line number here.
  std::string where = c.run.out;
  while (!where.empty() && where.back() == '\n') where.pop_back();
  EXPECT_EQ(field(r, "location"), where);
  EXPECT_EQ(field(r, "thread"), "worker");
  EXPECT_EQ(field(r, "version"), "0.1.15");
  EXPECT_EQ(field(r, "os"), "linux");
  // Seconds since 1970 start with 1 from 2001 to 2033, which is enough to tell a real clock
  // reading from the 0 used as a floor.
  EXPECT_TRUE(field(r, "at").starts_with("epoch:1")) << field(r, "at");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CrashReporterTest, FatalSignalsAndUncaughtExceptionsAreRecordedAndTheProcessStillEndsAsBefore) {
  struct Case {
    std::string mode;
    int signal;
    std::string message;
    std::string thread;
  };
  // The two abort cases also show that the signal handler adds no record of its own after the
  // exception has been recorded, since exactly one is required below. The one without a text falls
  // back to the fixed payload message.
  const std::vector<Case> cases = {
      {"segv", SIGSEGV, "fatal signal SIGSEGV (segmentation fault)", "unnamed"},
      {"int", SIGABRT, "unknown panic payload", "unnamed"},
      {"text", SIGABRT, "the index file ended early", "unnamed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    TempDir temp;
    Crash c = crash(temp.path(), k.mode);
    EXPECT_EQ(c.run.signal, k.signal) << c.run.err;
    ASSERT_EQ(c.records.size(), 1u) << c.run.err;
    EXPECT_EQ(field(c.records[0], "message"), k.message);
    EXPECT_EQ(field(c.records[0], "thread"), k.thread);
    EXPECT_EQ(field(c.records[0], "location"), "unknown:0:0");
  }
}

TEST(CrashReporterTest, CrashFolderSitsBesideTheLogFolder) {
  // The variable has to be set before crash_dir() is called. The folder need not exist, because
  // the function works out a path and creates nothing.
  testing::ScopedEnv data("XDG_DATA_HOME", "/somewhere/data");
  EXPECT_EQ(crash_dir(), fs::path("/somewhere/data/dur.ozizovid.ova/crashes"));
}

}  // namespace
}  // namespace kestro::crash_report
