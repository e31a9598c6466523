// A passage that runs over several PDF pages, through the built program:
// a real four-page PDF indexed by vault_index_folder (one passage from page
// 1 to 4), a question through submit_query whose words lie on page 3, its
// citation's page in the answer and the stored row, and open_vault_file at
// that page reaching the desktop's PDF viewer (a recording stand-in
// registered for application/pdf through temporary XDG folders).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

namespace fs = std::filesystem;
using kestro::testing::FakeHttpServer;
using kestro::testing::ServedProgram;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A viewer named "okular" (whose page option the program knows) that writes
// its arguments, one a line, to `record`, registered as the PDF handler.
void register_recording_viewer(const fs::path& bin, const fs::path& data, const fs::path& config,
                               const fs::path& record) {
  fs::create_directories(bin);
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path viewer = bin / "okular";
  std::ofstream(viewer) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part'\nmv '"
                        << record.string() << ".part' '" << record.string() << "'\n";
  fs::permissions(viewer, fs::perms::owner_all);
  std::ofstream(data / "applications" / "kestro-okular.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << viewer.string()
      << " %f\nMimeType=application/pdf;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\napplication/pdf=kestro-okular.desktop\n";
}

TEST(CitedPageInvokeTest, APhraseOnPageThreeOfAFourPagePdfIsCitedAndOpensThere) {
  FakeHttpServer llama;
  llama.route("POST", std::string(kChatPath), streamed({"250 euros per claim."}));
  testing::TempDir desktop;
  ServedProgram program({.env = {{"LLAMA_SERVER_URL", llama.url()}, {"XDG_CONFIG_HOME", (desktop / "config").string()}},
                         .home = nullptr});
  ASSERT_TRUE(program.serving());
  const fs::path home = program.home()->path();
  const fs::path record = desktop / "viewer-args.txt";
  register_recording_viewer(desktop / "bin", home / "data", desktop / "config", record);

  const fs::path folder = home / "policies";
  fs::create_directories(folder);
  const fs::path pdf = folder / "policy.pdf";
  fs::copy_file(fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-text" / "four-pages.pdf", pdf);
  json::Value index;
  index.member("path") = folder.string();
  auto indexed = program.invoke("vault_index_folder", index.dump());
  ASSERT_EQ(indexed.exit_code, 0) << indexed.out;
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  // One passage over the four pages: it starts on page 1.
  const auto chunks = testing::column_texts(*pool, "SELECT id || '|' || page FROM document_chunks");
  ASSERT_EQ(chunks.size(), 1u);
  const std::string chunk = chunks[0].substr(0, chunks[0].find('|'));
  EXPECT_EQ(chunks[0], chunk + "|1");

  ASSERT_EQ(program.invoke("identity_set_pin", R"({"pin":"1234"})").exit_code, 0);
  auto answer = program.invoke(
      "submit_query",
      R"({"text":"what does the policy say about the excess for water damage?","sessionId":"p","sessionType":"knowledge"})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  auto payload = json::parse(payload_text(answer.out));
  ASSERT_TRUE(payload) << answer.out;
  const auto node = testing::column_texts(*pool, "SELECT indexed_by_node_id FROM documents");
  ASSERT_EQ(node.size(), 1u);
  const std::string citation = R"([{"chunk_id":)" + chunk + R"(,"filename":"policy.pdf","indexed_by_node_id":)" +
                               json::Value(node[0]).dump() + R"(,"ocr_language":null,"page":3,"source_path":)" +
                               json::Value(pdf.string()).dump() + "}]";
  EXPECT_EQ((*payload)["citations"].dump(), citation);
  EXPECT_EQ(testing::column_texts(*pool, "SELECT citations_json FROM chat_messages WHERE role = 'assistant'"),
            std::vector<std::string>{citation});

  // The citation's page opens the file there.
  json::Value open;
  open.member("path") = pdf.string();
  open.member("page") = (*payload)["citations"][0]["page"];
  auto opened = program.invoke("open_vault_file", open.dump());
  ASSERT_EQ(opened.exit_code, 0) << opened.out;
  EXPECT_EQ(opened.out, R"("opened")");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); })) << program.log_text();
  EXPECT_EQ(file_text(record), "--page\n3\n" + pdf.string() + "\n");
}

}  // namespace
}  // namespace kestro::query
