// open_vault_file through the real dispatcher on a test vault, with the
// recording launcher in the managed state and the runtime folder (and with
// it the receive folder) in a temporary XDG_RUNTIME_DIR.
#include "open_file/open_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_file_launcher.h"
#include "tests/support/command_harness.h"
#include "tests/support/temp_dir.h"

namespace kestro::open_file {
namespace {

namespace fs = std::filesystem;
using platform::FakeFileLauncher;
using Start = FakeFileLauncher::Start;

// Each test gets its own vault, runtime folder and recording launcher. Tests call the command
// through open() and then compare what the launcher recorded.
class OpenVaultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_open_file_commands(harness_.commands()));
    // The handler asks the state for a FileLauncher and would build the desktop one if none were
    // there. The fixture keeps its own pointer to the fake so that it can read the recorded calls.
    harness_.app().state().manage<platform::FileLauncher>(launcher_);
  }

  // A file on disk, stored as a document (deleted or live) when `store`.
  std::string file(const std::string& relative, bool store = true, bool deleted = false) {
    const fs::path path = files_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    // The path is stored exactly as it is later passed to open(), because the lookup compares the
    // whole text.
    if (store) add_document(path.string(), deleted);
    return path.string();
  }
  void add_document(const std::string& path, bool deleted = false) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)", path, deleted));
  }
  std::string open(const std::string& path, std::optional<int> page = std::nullopt) {
    json::Object args{{"path", json::Value(path)}};
    if (page) args.emplace("page", json::Value(std::int64_t{*page}));
    // The answer is JSON text, so a success keeps its quotation marks, while a refusal comes back
    // as "ERR: " and the message.
    return harness_.answer("open_vault_file", json::Value(std::move(args)).dump());
  }
  // Builds the folder where receive_folder() looks for it: in "kestro" under XDG_RUNTIME_DIR.
  fs::path make_receive_folder() {
    const fs::path folder = runtime_ / "kestro" / std::string(kReceiveFolderName);
    fs::create_directories(folder);
    fs::permissions(runtime_ / "kestro", fs::perms::owner_all);
    return folder;
  }
  void expect_nothing_launched() {
    EXPECT_TRUE(launcher_->starts().empty());
    EXPECT_TRUE(launcher_->opened().empty());
    EXPECT_TRUE(launcher_->shown().empty());
  }

  // The order of these members matters. The paths are built from temp_, and the environment
  // variable is set before the harness is built and restored only after the harness is gone.
  testing::TempDir temp_;
  fs::path files_ = temp_ / "files";
  fs::path runtime_ = temp_ / "run";
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (temp_ / "run").string()};
  testing::CommandHarness harness_;
  std::shared_ptr<FakeFileLauncher> launcher_ = std::make_shared<FakeFileLauncher>();
};

TEST_F(OpenVaultFileTest, OnlyLiveVaultDocumentsAreOpened) {
  const std::string known = file("Docs/report.pdf");
  const std::string unknown = file("Docs/other.pdf", /*store=*/false);
  // Differs from the stored path only in case. A real file is copied there, so the refusal comes
  // from the lookup and not from a missing file.
  const std::string upper = files_.string() + "/DOCS/report.pdf";
  fs::create_directories(files_ / "DOCS");
  fs::copy_file(known, upper);
  const std::string gone = file("Docs/gone.pdf", /*store=*/true, /*deleted=*/true);
  const std::string missing = (files_ / "Docs/missing.txt").string();
  // A live row without a file: the lookup succeeds and the walk then finds nothing, which gives
  // the "no longer on this computer" answer. "nowhere.pdf" below has no row either and is refused
  // as outside the vault.
  add_document(missing);
  add_document(files_.string() + "/Docs");  // a folder stored as a document

  for (const std::string& refused : {unknown, upper, gone, (files_ / "nowhere.pdf").string()}) {
    EXPECT_EQ(open(refused), "ERR: KESTRO only opens files from your vault.") << refused;
  }
  EXPECT_EQ(open(missing), "ERR: This file is no longer on this computer.");
  // The walk ends at a folder, not at a regular file, and open_vault_file reports that in the same
  // words as a missing file.
  EXPECT_EQ(open(files_.string() + "/Docs"), "ERR: This file is no longer on this computer.");
  expect_nothing_launched();

  EXPECT_EQ(open(known), R"("opened")");
  EXPECT_EQ(launcher_->opened(), std::vector<std::string>{known});
}

TEST_F(OpenVaultFileTest, OnlyViewerTypesOpenEverythingElseIsRevealed) {
  struct Case {
    std::string name;
    std::string answer;
  };
  // The names cover the edges of file_extension as well as the list: "archive.tar.gz" counts as
  // "gz", ".pdf", "noext" and "trailing." have no extension, and "REPORT.PDF" and "notes.Md" match
  // after lower-casing.
  const std::vector<Case> cases = {
      {"run.sh", "revealed"},    {"app.desktop", "revealed"},    {"page.html", "revealed"}, {"a.exe", "revealed"},
      {"tool.py", "revealed"},   {"archive.tar.gz", "revealed"}, {".pdf", "revealed"},      {"noext", "revealed"},
      {"trailing.", "revealed"}, {"REPORT.PDF", "opened"},       {"notes.Md", "opened"},    {"photo.jpeg", "opened"},
      {"archive.7z", "opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher's records grow through the whole loop, so each case compares against the counts
    // taken just before it.
    const auto shown_before = launcher_->shown().size();
    const auto opened_before = launcher_->opened().size();
    const std::string path = file("t/" + c.name);
    EXPECT_EQ(open(path), "\"" + c.answer + "\"");
    const bool revealed = c.answer == "revealed";
    // Exactly one ShowItems call for a revealed file, one open otherwise.
    EXPECT_EQ(launcher_->shown().size(), shown_before + (revealed ? 1 : 0));
    EXPECT_EQ(launcher_->opened().size(), opened_before + (revealed ? 0 : 1));
    EXPECT_EQ(revealed ? launcher_->shown().back() : launcher_->opened().back(), path);
  }
  // "REPORT.PDF" was opened without a page, so even the PDF did not go through a viewer start.
  EXPECT_TRUE(launcher_->starts().empty());
}

TEST_F(OpenVaultFileTest, PdfPagesStartKnownViewersAtThePage) {
  const std::string pdf = file("Books/manual.pdf");
  const std::string text = file("Books/notes.txt");
  // Stands in for the desktop's default PDF application; its file name selects the page option.
  launcher_->register_app("pdf", "/usr/bin/evince");

  EXPECT_EQ(open(pdf, 5), R"("opened")");
  EXPECT_EQ(launcher_->starts(), (std::vector<Start>{{"/usr/bin/evince", {"--page-index=5", pdf}}}));
  EXPECT_TRUE(launcher_->opened().empty());

  // Page 1, page 0 and no page open plainly; a text file ignores its page.
  EXPECT_EQ(open(pdf, 1), R"("opened")");
  EXPECT_EQ(open(pdf, 0), R"("opened")");
  EXPECT_EQ(open(pdf), R"("opened")");
  EXPECT_EQ(open(text, 7), R"("opened")");
  // Still the single start from page 5: the four calls since then went to the plain open, in the
  // order checked below.
  EXPECT_EQ(launcher_->starts().size(), 1u);
  EXPECT_EQ(launcher_->opened(), (std::vector<std::string>{pdf, pdf, pdf, text}));

  // A failed start falls back to the plain open.
  launcher_->fail_starts("No such file or directory");
  EXPECT_EQ(open(pdf, 3), R"("opened")");
  // Four plain opens came before; page 3 adds the fifth because the failed start makes
  // open_with_default_app answer false.
  EXPECT_EQ(launcher_->opened().size(), 5u);
}

TEST(PdfPageArguments, EachKnownApplicationGetsItsOwnOption) {
  const std::string path = "/home/u/My Docs/a.pdf";
  using Args = std::optional<std::vector<std::string>>;
  EXPECT_EQ(pdf_page_arguments("/usr/bin/evince", path, 5), (Args{{"--page-index=5", path}}));
  // A bare name works like a full path, since just the file name is compared.
  EXPECT_EQ(pdf_page_arguments("atril", path, 2), (Args{{"--page-index=2", path}}));
  EXPECT_EQ(pdf_page_arguments("/usr/bin/xreader", path, 9), (Args{{"--page-index=9", path}}));
  EXPECT_EQ(pdf_page_arguments("/usr/bin/okular", path, 5), (Args{{"--page", "5", path}}));
  // The capital letter shows that the application's name is lower-cased before it is compared.
  EXPECT_EQ(pdf_page_arguments("/usr/bin/Zathura", path, 5), (Args{{"--page=5", path}}));
  for (const char* browser : {"firefox", "chromium", "google-chrome", "brave-browser", "microsoft-edge"}) {
    EXPECT_EQ(pdf_page_arguments(std::string("/usr/bin/") + browser, path, 4),
              (Args{{"file:///home/u/My%20Docs/a.pdf#page=4"}}))
        << browser;
  }
  // A relative path has no file URL, so even a known browser gets no arguments and the caller
  // would open the file plainly.
  EXPECT_EQ(pdf_page_arguments("firefox", "relative/a.pdf", 4), std::nullopt);
  EXPECT_EQ(pdf_page_arguments("/usr/bin/mupdf", path, 4), std::nullopt);
}

TEST_F(OpenVaultFileTest, ReceiveFolderAdmitsItsOwnFilesByComponent) {
  const std::string outside = file("p2p/shared.pdf", /*store=*/false);
  // Without a receive folder only vault documents open.
  EXPECT_EQ(open(outside), "ERR: KESTRO only opens files from your vault.");

  // Created between two calls of the same registered command, which shows that the folder is
  // looked up anew each time.
  const fs::path receive = make_receive_folder();
  const fs::path inside = receive / "peer" / "deep" / "got.pdf";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "x";
  // No document row exists for this file; its place three levels below the receive folder is what
  // admits it.
  EXPECT_EQ(open(inside.string()), R"("opened")");
  // A sibling whose name begins the same way is not inside.
  const fs::path sibling = receive.parent_path() / (std::string(kReceiveFolderName) + "_evil") / "x.pdf";
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "x";
  // A comparison of text prefixes would let this through, because "kestro_p2p_recv_evil" begins
  // with the folder's name. As whole components the two differ.
  EXPECT_EQ(open(sibling.string()), "ERR: KESTRO only opens files from your vault.");
  // A file inside that is gone: refused, it cannot be made canonical.
  EXPECT_EQ(open((receive / "gone.pdf").string()), "ERR: KESTRO only opens files from your vault.");
  // The one admitted file is the only one that reached the launcher, so the refusals above
  // launched nothing.
  EXPECT_EQ(launcher_->opened(), std::vector<std::string>{inside.string()});
}

TEST_F(OpenVaultFileTest, ReceiveFolderThatIsALinkIsNotUsed) {
  fs::create_directories(runtime_ / "kestro");
  fs::permissions(runtime_ / "kestro", fs::perms::owner_all);
  // Linked to / it would admit every path.
  fs::create_directory_symlink("/", runtime_ / "kestro" / std::string(kReceiveFolderName));
  const std::string anywhere = file("elsewhere/a.pdf", /*store=*/false);
  // lstat describes the link and not the root folder behind it, so the folder check fails and
  // open_vault_file gets no receive folder.
  EXPECT_EQ(receive_folder(), std::nullopt);
  EXPECT_EQ(open(anywhere), "ERR: KESTRO only opens files from your vault.");
  expect_nothing_launched();
}

TEST_F(OpenVaultFileTest, APathThatBecameALinkAfterIndexingIsNotOpened) {
  // Stand-ins for a system file the user may not mean to open.
  const fs::path secret = temp_ / "outside" / "shadow";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "root:x";
  const fs::path receive = make_receive_folder();
  fs::create_directories(receive / "peer");

  // One path to create, optionally index, and then tamper with; `indexed` decides whether it is
  // judged as a document or as a received file.
  struct Case {
    std::string name;
    fs::path path;
    bool indexed;
    std::function<void(const fs::path&)> replace;  // what happens after indexing or receiving
  };
  const auto file_becomes_link = [&](const fs::path& p) {
    // The old file has to go first, since create_symlink fails on an existing name.
    fs::remove(p);
    fs::create_symlink(secret, p);
  };
  const auto folder_becomes_link = [&](const fs::path& p) {
    // Removes the whole parent folder. The cases using this therefore have folders of their own,
    // "Linked" and "moved", and leave "peer" and "Docs" for the other cases.
    fs::remove_all(p.parent_path());
    fs::create_directory_symlink(secret.parent_path(), p.parent_path());
  };
  // The folder cases name their file "shadow" because that name also exists behind the link. The
  // path thus still leads to a real file after the swap, and the refusal is due to the link and
  // not to a missing file.
  const std::vector<Case> cases = {
      {"an indexed document replaced by a link", files_ / "Docs" / "a.txt", true, file_becomes_link},
      {"an indexed document whose folder became a link", files_ / "Linked" / "shadow", true, folder_becomes_link},
      {"a received file replaced by a link", receive / "peer" / "got.txt", false, file_becomes_link},
      {"a received file whose folder became a link", receive / "moved" / "shadow", false, folder_becomes_link},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "x";
    if (c.indexed) add_document(c.path.string());
    // Runs after the row is stored, so the lookup still finds the indexed paths and the walk has
    // to notice the change.
    c.replace(c.path);
    EXPECT_EQ(open(c.path.string()), "ERR: KESTRO only opens files from your vault.") << c.name;
  }
  // A received path written through a link to the folder is not inside it.
  fs::create_directory_symlink(receive, temp_ / "alias");
  std::ofstream(receive / "peer" / "real.txt") << "x";
  // is_within_folder accepts this path, because resolving "alias" leads into the receive folder.
  // find_received_file compares the path as written and refuses it.
  EXPECT_EQ(open((temp_ / "alias" / "peer" / "real.txt").string()), "ERR: KESTRO only opens files from your vault.");
  // Checked before the two successful opens below, which do reach the launcher.
  expect_nothing_launched();
  // The same kinds of paths still open while they are the real files.
  EXPECT_EQ(open((receive / "peer" / "real.txt").string()), R"("opened")");
  const std::string known = file("Docs/b.txt");
  EXPECT_EQ(open(known), R"("opened")");
}

TEST(IsWithinFolder, ComparesCanonicalComponents) {
  testing::TempDir temp;
  fs::create_directories(temp / "a/b");
  fs::create_directories(temp / "ab");
  std::ofstream(temp / "a/b/f") << "x";
  std::ofstream(temp / "ab/f") << "x";
  fs::create_directory_symlink(temp / "a", temp / "link");
  EXPECT_TRUE(is_within_folder(temp / "a/b/f", temp / "a"));
  EXPECT_TRUE(is_within_folder(temp / "link/b/f", temp / "a"));
  // Both sides are resolved before the comparison: the path becomes a/b/f and the folder, given as
  // a link, becomes a.
  EXPECT_TRUE(is_within_folder(temp / "a/b/../b/f", temp / "link"));
  // "ab" and "a" are different components although one name begins with the other.
  EXPECT_FALSE(is_within_folder(temp / "ab/f", temp / "a"));
  // canonical() needs an existing path, so a missing file, like the missing folder below, answers
  // false.
  EXPECT_FALSE(is_within_folder(temp / "a/b/missing", temp / "a"));
  EXPECT_FALSE(is_within_folder(temp / "a/b/f", temp / "missing"));
}

TEST(OpenableSet, HoldsTheListAndIsBuiltOnceUnderConcurrentFirstUse) {
  std::vector<const std::unordered_set<std::string>*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector that is already at full size, so the threads
    // share nothing but the set under test.
    threads.emplace_back([&seen, i] { seen[i] = &load_openable_extensions(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses show that the four threads received the same object and not separately built
  // copies.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  // Counts distinct entries after lower-casing, so adding or removing a type in the list means
  // changing this number.
  EXPECT_EQ(seen[0]->size(), 47u);
  for (const char* e : {"pdf", "docx", "heic", "7z", "vcf", "md"}) EXPECT_TRUE(seen[0]->contains(e)) << e;
  for (const char* e : {"exe", "sh", "html", "desktop", "js", "gz"}) EXPECT_FALSE(seen[0]->contains(e)) << e;
  EXPECT_EQ(file_extension("/x/.."), "");
  EXPECT_EQ(file_extension("/x/y.tar.gz"), "gz");
  // The byte 0xff cannot occur in UTF-8, so the extension reads as empty. The literal is split
  // because "d" and "f" are hex digits and would otherwise be taken into the \xff escape.
  EXPECT_EQ(file_extension(std::string("/x/a.p\xff"
                                       "df")),
            "");
}

}  // namespace
}  // namespace kestro::open_file
