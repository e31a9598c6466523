// vault_get_topics through the real dispatcher on a test vault with the
// vector table, and k-means on small fixed vector sets.
#include "vault/topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "shell/app_handle.h"
#include "tests/support/index_test_db.h"
#include "vault/vault_views.h"

namespace kestro::vault {
namespace {

using vector::IdVector;
using vector::Vector;
using Labels = std::vector<std::string>;

// A unit vector along axis `axis` of 384, nudged by `noise` on the next axis.
Vector axis_vector(std::size_t axis, float noise = 0.0f) {
  Vector v(vector::kEmbeddingDim, 0.0f);
  v[axis] = 1.0f;
  v[axis + 1] = noise;
  return v;
}

class TopicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    ASSERT_TRUE(register_vault_view_commands(app_.commands()));
  }
  std::string answer() {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{"vault_get_topics", json::Value(json::Object{}),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    auto reply = future.get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  Labels labels() {
    auto topics = vault_get_topics(db_.pool());
    EXPECT_TRUE(topics) << topics.error().message;
    return topics.value_or(Labels{});
  }
  // A document at `path` whose first chunk holds `text` (with a vector when given).
  std::int64_t document(const std::string& path, const std::string& text, std::optional<Vector> v = std::nullopt,
                        bool deleted = false) {
    std::int64_t doc = 0;
    {
      auto c = db_.connection();
      EXPECT_TRUE(
          c->execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)", path, deleted));
      doc = c->last_insert_rowid();
    }
    return db_.add_chunk(doc, text, v);
  }
  void folder(const std::string& path) {
    ASSERT_TRUE(db_.connection()->execute("INSERT INTO indexed_folders (path) VALUES (?1)", path));
  }
  static Labels sorted(Labels l) {
    std::sort(l.begin(), l.end());
    return l;
  }

  testing::IndexDb db_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
};

TEST_F(TopicsTest, EmptyVaultAndFolderNames) {
  EXPECT_EQ(answer(), "[]");

  folder("/v/beta");
  folder("/v/alpha");
  folder("/v/gamma");
  document("/v/alpha/a.txt", "Orchids orchids");
  document("/v/beta/deep/b.txt", "Tractors tractors");
  document("/v/gamma/c.txt", "Meteors", std::nullopt, /*deleted=*/true);
  EXPECT_EQ(answer(), R"(["alpha","beta"])");

  // Stored with backslashes and a trailing separator, matching documents
  // stored with backslashes.
  folder("C:\\data\\Reports\\");
  document("C:\\data\\Reports\\q1.txt", "Revenue revenue");
  EXPECT_EQ(labels(), (Labels{"alpha", "beta", "Reports"}));

  // Two retained folders with the same name give it twice.
  folder("/w/alpha");
  document("/w/alpha/d.txt", "Quarry quarry");
  EXPECT_EQ(labels(), (Labels{"alpha", "beta", "alpha", "Reports"}));
}

TEST_F(TopicsTest, SmallVaultLabelsItsNewestFirstChunksOnce) {
  // One folder only: folder names are not used.
  folder("/v/one");
  for (const char* name : {"a", "b", "c"}) {
    document(std::string("/v/one/") + name + ".txt", "The invoice lists every invoice line; invoice totals follow.");
  }
  EXPECT_EQ(answer(), R"(["Invoice"])");
}

TEST_F(TopicsTest, NineDocumentsWithoutVectorsTakeTheFallbackWithRepeats) {
  for (int i = 0; i < 9; ++i) document("/d/" + std::to_string(i) + ".txt", "Harbour cranes at the harbour.");
  EXPECT_EQ(answer(), R"(["Harbour","Harbour","Harbour","Harbour"])");
}

TEST_F(TopicsTest, SampledVectorsGiveOneLabelPerCluster) {
  const Labels words = {"Astronomy", "Botany", "Chemistry", "Geology"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    document("/d/v" + std::to_string(i) + ".txt", words[i] + " " + words[i], axis_vector(i * 10));
  }
  // Nine live documents in all; the rest have no vectors and no label.
  for (int i = 0; i < 5; ++i) document("/d/n" + std::to_string(i) + ".txt", "2024 - 17 / 33");
  EXPECT_EQ(sorted(labels()), words);

  // Two usable vectors: two clusters, two labels.
  testing::IndexDb small;
  auto c = small.connection();
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(
        c->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'f')", "/s/" + std::to_string(i)));
    const std::int64_t doc = c->last_insert_rowid();
    std::optional<Vector> v;
    std::string text = "12 34";
    if (i < 2) {
      v = axis_vector(i * 10);
      text = i == 0 ? "Lighthouse lighthouse" : "Vineyard vineyard";
    }
    small.add_chunk(doc, text, v);
  }
  auto topics = vault_get_topics(small.pool());
  ASSERT_TRUE(topics) << topics.error().message;
  EXPECT_EQ(sorted(*topics), (Labels{"Lighthouse", "Vineyard"}));
}

TEST(KmeansAssign, FindsSeparatedClustersInStartOrder) {
  std::vector<IdVector> vectors;
  for (std::size_t cluster = 0; cluster < 4; ++cluster) {
    for (int j = 0; j < 3; ++j) vectors.emplace_back(vectors.size(), axis_vector(cluster * 10, 0.1f * j));
  }
  EXPECT_EQ(kmeans_assign(vectors, 4, 20), (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
  // Fewer vectors than clusters: one vector per cluster.
  const std::vector<IdVector> two(vectors.begin() + 2, vectors.begin() + 4);
  EXPECT_EQ(kmeans_assign(two, std::min<std::size_t>(two.size(), 4), 20), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(kmeans_assign({}, 4, 20).empty());
  EXPECT_TRUE(kmeans_assign(vectors, 0, 20).empty());
  // Equal distances go to the lowest centroid: a zero vector is 1 from all.
  std::vector<IdVector> with_zero = {
      {1, axis_vector(0)}, {2, axis_vector(10)}, {3, Vector(vector::kEmbeddingDim, 0.0f)}};
  EXPECT_EQ(kmeans_assign(with_zero, 3, 20)[2], 0u);
}

TEST(CosineDistance, ShorterLengthDotOwnNormsAndZeroVectors) {
  EXPECT_DOUBLE_EQ(cosine_distance(std::vector<float>{1, 0}, std::vector<float>{1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_distance(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_distance(std::vector<float>{0, 0}, std::vector<float>{0, 1}), 1.0);
  // The dot product over 1 element, the norms over 1 and 2 elements.
  EXPECT_NEAR(cosine_distance(std::vector<float>{1}, std::vector<float>{1, 1}), 1.0 - 1.0 / std::sqrt(2.0), 1e-12);
}

TEST(FolderLabel, LastComponentOrTheWholeRoot) {
  EXPECT_EQ(folder_label("/home/u/Docs"), "Docs");
  EXPECT_EQ(folder_label("/home/u/Docs/"), "Docs");
  EXPECT_EQ(folder_label("C:\\data\\Reports\\"), "Reports");
  EXPECT_EQ(folder_label("/"), "/");
  EXPECT_EQ(folder_label("C:\\"), "C:\\");
}

}  // namespace
}  // namespace kestro::vault
