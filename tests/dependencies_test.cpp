// Proves the wiring of the third-party libraries on the real files: the
// compiled-in SQLCipher, FTS5, sqlite-vec loaded at run time, ONNX Runtime and
// PDFium loaded from beside the executable.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include "tests/support/temp_dir.h"

namespace kestro {
namespace {

using testing::build_bin_dir;
using testing::TempDir;

// Loads each library the way the program finds it, beside the executable, and checks that its
// entry points answer. The database test registers the vector extension process-wide first,
// because only connections opened afterwards pick it up, then drives one encrypted file through
// the small connection wrapper. That wrapper closes at the end of an inner scope, and the raw
// bytes on disk are examined after it.
struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves the statement null, so the loop ends at once and the caller gets an
    // empty list. A fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
};

void* open_beside_executable(const char* name) {
  std::string path = (build_bin_dir() / name).string();
  // Resolving every symbol now makes a missing dependency fail here, with a null handle, rather
  // than at a later call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

TEST(Dependencies, EncryptedDatabaseWithFts5AndVec0) {
  void* vec = open_beside_executable("vec0.so");
  ASSERT_NE(vec, nullptr) << dlerror();
  auto* init = reinterpret_cast<void (*)()>(dlsym(vec, "sqlite3_vec_init"));
  ASSERT_NE(init, nullptr);
  ASSERT_EQ(sqlite3_auto_extension(init), SQLITE_OK);

  TempDir dir;
  const std::string file = (dir / "smoke.db").string();
  {
    Db d;
    ASSERT_EQ(sqlite3_open(file.c_str(), &d.db), SQLITE_OK);
    d.exec("PRAGMA cipher_log_level = NONE");
    // The key has to come before the first statement that touches the file's pages.
    d.exec("PRAGMA key = 'correct horse battery staple'");
    EXPECT_EQ(d.column("PRAGMA cipher_version"), std::vector<std::string>{"4.14.0 community"});
    d.exec("CREATE VIRTUAL TABLE notes USING fts5(body)");
    d.exec("INSERT INTO notes(body) VALUES ('apple banana'), ('apple apple apple cherry'), ('durian')");
    // A better match has a lower bm25 value, so ascending order puts the row with three apples
    // first; the durian row does not match.
    auto ranked = d.column("SELECT body FROM notes WHERE notes MATCH 'apple' ORDER BY bm25(notes)");
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0], "apple apple apple cherry");

    d.exec("CREATE VIRTUAL TABLE vecs USING vec0(embedding float[384])");
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(d.db, "INSERT INTO vecs(rowid, embedding) VALUES (?, ?)", -1, &ins, nullptr),
              SQLITE_OK);
    for (int row = 1; row <= 3; ++row) {
      std::vector<float> v(384, 0.0f);
      v[static_cast<std::size_t>(row)] = 1.0f;
      sqlite3_bind_int(ins, 1, row);
      // SQLite takes its own copy, as the vector dies with this pass of the loop.
      sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(d.db);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    std::vector<float> q(384, 0.0f);
    q[2] = 0.9f;
    sqlite3_stmt* knn = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(d.db, "SELECT rowid FROM vecs WHERE embedding MATCH ? AND k = 1", -1, &knn, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(d.db);
    sqlite3_bind_blob(knn, 1, q.data(), static_cast<int>(q.size() * sizeof(float)), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(knn), SQLITE_ROW) << sqlite3_errmsg(d.db);
    // Row 2 is 0.1 away from the query, rows 1 and 3 about 1.35.
    EXPECT_EQ(sqlite3_column_int(knn, 0), 2);
    sqlite3_finalize(knn);
  }
  std::string head = testing::read_file(file).substr(0, 16);
  // A plain database starts with these 15 characters and a NUL; an encrypted one does not.
  EXPECT_NE(head.substr(0, 15), "SQLite format 3");
  sqlite3_cancel_auto_extension(init);
}

TEST(Dependencies, OnnxRuntimeLoadsAndReportsItsVersion) {
  void* ort = open_beside_executable("libonnxruntime.so.1");
  ASSERT_NE(ort, nullptr) << dlerror();
  auto* get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(ort, "OrtGetApiBase"));
  ASSERT_NE(get_base, nullptr);
  const OrtApiBase* base = get_base();
  EXPECT_STREQ(base->GetVersionString(), "1.31.1");
  // The runtime returns null for an API version it does not support.
  EXPECT_NE(base->GetApi(29), nullptr);
}

TEST(Dependencies, PdfiumLoads) {
  void* pdfium = open_beside_executable("libpdfium.so");
  ASSERT_NE(pdfium, nullptr) << dlerror();
  EXPECT_NE(dlsym(pdfium, "FPDF_InitLibrary"), nullptr);
  EXPECT_NE(dlsym(pdfium, "FPDFText_GetText"), nullptr);
}

}  // namespace
}  // namespace kestro
