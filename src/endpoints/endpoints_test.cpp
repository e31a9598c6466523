/*
 * Checks the rules of endpoints.h with tables of cases, one table or more per test. The functions
 * that read the environment are called only after ScopedEnv guards have put the variables into the
 * state a case describes, so the guards must be declared before the calls. The functions that work
 * on plain values (memory sizes, tags, file sizes, paths) get them as arguments and need no such
 * setup. Many cases sit on either side of a limit, so moving a limit by one breaks a test.
 */
#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::endpoints {
namespace {

using kestro::testing::ScopedEnv;
using Opt = std::optional<std::string>;

TEST(Endpoints, AddressesComeFromTheEnvironmentOnEveryCall) {
  struct Case {
    // An unset variable (nullopt) and an empty one differ: an empty LLAMA_SERVER_URL comes back as
    // "", while an unset one gives the default address.
    Opt ollama, llama, backend;
    std::string path;
    std::string want_ollama, want_llama, want_backend;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/api/system/crash-relay", "http://127.0.0.1:11434",
       "http://127.0.0.1:8080", "http://localhost:4003/api/system/crash-relay"},
      // Values are used as they are: trailing slash kept, empty stays empty.
      {"http://10.0.0.5:11434/", "", "http://localhost:4003//", "/api/system/prepare-exit", "http://10.0.0.5:11434/",
       "", "http://localhost:4003/api/system/prepare-exit"},
      {"not an address", "http://127.0.0.1:9999", "/", "/api/x", "not an address", "http://127.0.0.1:9999", "/api/x"},
      // Only slashes are removed from the backend address, any number of them.
      {std::nullopt, std::nullopt, "http://h:1/base///", "/p", "http://127.0.0.1:11434", "http://127.0.0.1:8080",
       "http://h:1/base/p"},
      {std::nullopt, std::nullopt, "", "/p", "http://127.0.0.1:11434", "http://127.0.0.1:8080", "/p"},
      // A value that is not valid UTF-8 counts as unset.
      {"http://\xff:1", "http://\xc3(", "http://\xed\xa0\x80/", "/p", "http://127.0.0.1:11434", "http://127.0.0.1:8080",
       "http://localhost:4003/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_backend);
    // The three guards last for one pass of the loop, and all of them stand before the first read.
    ScopedEnv a(kOllamaHostVar, c.ollama);
    ScopedEnv b(kLlamaServerUrlVar, c.llama);
    ScopedEnv d(kBackendUrlVar, c.backend);
    EXPECT_EQ(ollama_host(), c.want_ollama);
    EXPECT_EQ(llama_server_url(), c.want_llama);
    // The address is not checked here: BACKEND_URL "/" loses its only slash, so what is left is
    // the bare path "/api/x".
    EXPECT_EQ(backend_url(c.path), c.want_backend);
  }
}

TEST(Endpoints, DriveAddressesAreHttpsOrLoopback) {
  const std::string kRefused = " must be an https address (plain http only on loopback)";
  struct Case {
    Opt value;
    std::string want;  // the address, or "ERR: " and the error
  };
  const Case cases[] = {
      {std::nullopt, "https://www.googleapis.com"},
      {"  ", "https://www.googleapis.com"},
      {" https://drive.example/api// ", "https://drive.example/api"},
      {"HTTPS://Drive.Example", "HTTPS://Drive.Example"},
      {"http://127.0.0.1:4711/", "http://127.0.0.1:4711"},
      {"http://localhost:80", "http://localhost:80"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://drive.example", "ERR: KESTRO_GOOGLE_DRIVE_URL" + kRefused},
      {"http://127.0.0.1.attacker.example", "ERR: KESTRO_GOOGLE_DRIVE_URL" + kRefused},
      {"http://10.0.0.7:4711", "ERR: KESTRO_GOOGLE_DRIVE_URL" + kRefused},
      {"ftp://127.0.0.1", "ERR: KESTRO_GOOGLE_DRIVE_URL" + kRefused},
      {"www.googleapis.com", "ERR: KESTRO_GOOGLE_DRIVE_URL is not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv api(kGoogleDriveUrlVar, c.value);
    auto url = google_drive_url();
    // Folds success and failure into one string, so a single column of the table can hold either;
    // the error is read only when there is no address.
    EXPECT_EQ(url ? *url : "ERR: " + url.error().message, c.want);
  }
  ScopedEnv web(kGoogleDriveWebUrlVar, std::nullopt);
  EXPECT_EQ(google_drive_web_url().value_or(""), "https://drive.google.com");
  // The later guard replaces the unset state from above; both stay alive to the end of the test
  // and go in reverse order.
  ScopedEnv plain(kGoogleDriveWebUrlVar, "http://drive.example");
  // The message has to name the web variable, not the API one that the table covers.
  EXPECT_EQ(google_drive_web_url().error().message, "KESTRO_GOOGLE_DRIVE_WEB_URL" + kRefused);
}

TEST(Endpoints, HostAndPortOfAnAddress) {
  struct Case {
    std::string url;
    HostPort want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", {"127.0.0.1", 11434}},
      {"http://localhost:5000/base/", {"localhost", 5000}},
      {"http://user@10.0.0.5:7/x?y", {"10.0.0.5", 7}},
      {"http://[::1]:8081", {"::1", 8081}},
      {"http://[::1]", {"::1", 80}},
      {"https://example.test", {"example.test", 443}},
      {"http://h:99999", {"h", 11434}},
      {"http://h:x1", {"h", 11434}},
      {"http://h:", {"h", 11434}},
      {"http://h:0", {"h", 11434}},
      {"127.0.0.1:1234", {"127.0.0.1", 11434}},
      {"", {"127.0.0.1", 11434}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(address_host_port(c.url, 11434), c.want);
  }
  ScopedEnv host(kOllamaHostVar, "http://127.0.0.1:4242");
  EXPECT_EQ(ollama_host_port(), (HostPort{"127.0.0.1", 4242}));
  ScopedEnv unset(kOllamaHostVar, std::nullopt);
  EXPECT_EQ(ollama_host_port(), (HostPort{"127.0.0.1", 11434}));
}

// 12287 and 12288 MiB lie on either side of the medium model's minimum. A saved tag wins whatever
// the memory is, even the large model on 8000 MiB or an empty tag.
TEST(Endpoints, ChatModelsFollowTheMemoryThresholds) {
  struct Case {
    Opt saved;
    std::uint64_t ram_mb;
    std::string want_default;
  };
  const Case defaults[] = {
      {std::nullopt, 0, "gemma4:e2b"},     {std::nullopt, 12287, "gemma4:e2b"},  {std::nullopt, 12288, "gemma4:e4b"},
      {std::nullopt, 64000, "gemma4:e4b"}, {"llama3.1:8b", 4000, "llama3.1:8b"}, {"", 64000, ""},
      {"gemma4:26b", 8000, "gemma4:26b"},
  };
  for (const auto& c : defaults) {
    EXPECT_EQ(default_chat_model(c.saved, c.ram_mb), c.want_default) << c.ram_mb;
  }

  struct Backend {
    std::string tag;
    std::uint64_t ram_mb;
    std::string want;
  };
  // Only the exact tag "gemma4:26b" is replaced; "Gemma4:26b" differs in case and passes
  // unchanged.
  const Backend backends[] = {
      {"gemma4:26b", 16384, "gemma4:e4b"},
      {"gemma4:26b", 8000, "gemma4:e2b"},
      {"gemma4:26b", 12288, "gemma4:e4b"},
      {"llama3.1:8b", 8000, "llama3.1:8b"},
      {"", 64000, ""},
      {"Gemma4:26b", 8000, "Gemma4:26b"},
  };
  for (const auto& c : backends) EXPECT_EQ(backend_chat_model(c.tag, c.ram_mb), c.want) << c.tag;

  // The limit itself gets no offer; the first size that does is 31744 MiB, which is 31 GiB.
  EXPECT_TRUE(large_model_offer(31743).empty());
  const auto offers = large_model_offer(31744);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], (ChatModelOffer{"gemma4:26b", "Gemma 4 26B", 18731027162ull, 21.2f}));
}

TEST(Endpoints, DiskNeedsAndStartTimeouts) {
  struct Need {
    std::string tag;
    bool installed;
    std::uint64_t want;
  };
  // The expected sizes are whole GiB: 8 for e4b, 6 for e2b, 20 for 26b and 5 for any other tag. An
  // installed 26b also needs just 5, and the upper-case tag counts as another model.
  const Need needs[] = {
      {"gemma4:e4b", false, 8589934592ull}, {"gemma4:e2b", false, 6442450944ull}, {"gemma4:26b", false, 21474836480ull},
      {"gemma4:26b", true, 5368709120ull},  {"GEMMA4:26B", false, 5368709120ull}, {"llama3.1:8b", false, 5368709120ull},
      {"", false, 5368709120ull},
  };
  for (const auto& c : needs) EXPECT_EQ(model_disk_need_bytes(c.tag, c.installed), c.want) << c.tag;

  // One second per 50,000,000 bytes, rounded down, but at least 120. 6,049,999,999 bytes still
  // give 120 and one byte more gives 121. The largest size shows that there is no upper limit and
  // that nothing overflows.
  const std::pair<std::uint64_t, std::uint64_t> timeouts[] = {
      {0, 120},
      {6'049'999'999, 120},
      {6'050'000'000, 121},
      {18'731'027'162, 374},
      {UINT64_MAX, UINT64_MAX / 50'000'000},
  };
  for (const auto& [size, want] : timeouts) EXPECT_EQ(timeout_secs_for_size(size), want) << size;
}

TEST(Endpoints, OllamaModelsFolderNeverRelative) {
  using std::nullopt;
  // A value that is blank or not valid UTF-8 falls through to the next source, and so does an
  // empty profile. With no usable source the result is nullopt, not a bare ".ollama/models".
  const struct {
    std::optional<std::string_view> models, profile, home;
    std::optional<std::filesystem::path> folder;
  } cases[] = {
      {"/data/models", "/profile", "/home/u", std::filesystem::path("/data/models")},
      {"  /data/models\t", nullopt, "/home/u", std::filesystem::path("/data/models")},
      {" \t ", nullopt, "/home/u", std::filesystem::path("/home/u/.ollama/models")},
      {"/bad\xFF", nullopt, "/home/u", std::filesystem::path("/home/u/.ollama/models")},
      {nullopt, "/profile", "/home/u", std::filesystem::path("/profile/.ollama/models")},
      {nullopt, nullopt, "/home/u", std::filesystem::path("/home/u/.ollama/models")},
      {" ", nullopt, nullopt, nullopt},
      {nullopt, "", "/home/u", std::filesystem::path("/home/u/.ollama/models")},
      {nullopt, nullopt, "", nullopt},
      {nullopt, nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    // Calls the overload that takes the values, so the real environment has no influence here.
    EXPECT_EQ(ollama_models_dir(c.models, c.profile, c.home), c.folder)
        << c.models.value_or("-") << " " << c.profile.value_or("-") << " " << c.home.value_or("-");
  }
}

// The prefix goes only when a drive letter and a colon follow: "\\?\D:" becomes "D:", but "\\?\C"
// and the UNC form stay whole. In the stripped path a byte that is not valid UTF-8 comes out as
// U+FFFD.
TEST(Endpoints, StripVerbatimPrefixOnlyFromDrivePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Users\me\file.txt)", R"(C:\Users\me\file.txt)"},
      {R"(C:\Users\me)", R"(C:\Users\me)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(\\?\)", R"(\\?\)"},
      {R"(\\?\D:)", "D:"},
      {"/home/me/x", "/home/me/x"},
      {"\\\\?\\C:\\bad\xff", "C:\\bad\xEF\xBF\xBD"},
  };
  // Compares the stored text, not path objects, so a changed separator would show. It needs a
  // platform whose native path string is a std::string.
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_verbatim_prefix(in).native(), want) << in;
}

}  // namespace
}  // namespace kestro::endpoints
