// The episodic search with the fixture sentence model: summaries placed at
// chosen distances from the question's vector.
#include "query/context/episodic.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/vault-engine/onnx_embed.h"
#include "tests/support/memory_test_fixture.h"

namespace kestro::query {
namespace {

constexpr std::string_view kQuestion = "What did we decide about the office move?";
constexpr std::string_view kInjecting = "[episodic] Injecting ";
constexpr std::string_view kNoneClose = "[episodic] No past sessions above similarity threshold 0.82";

class Episodic : public testing::SessionMemoryTest {
 protected:
  std::optional<std::string> load(std::string_view session = "current") {
    return load_episodic_context(pool(), session, onnx_embed::wait_for_embedding(app_, kQuestion));
  }
  std::vector<float> q_ = embed(std::string(kQuestion));
};

TEST_F(Episodic, TheTwoNearestOtherSessionsWithinTheBound) {
  log::CaptureScope capture(log::Level::kDebug);
  ASSERT_EQ(q_.size(), 384u);
  // No summaries: nothing, no record.
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());

  // Only the question's own session is close.
  add_summary("current", "Own session.", at_distance(q_, 0.05, 0));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_NE(capture.sink().text().find(kNoneClose), std::string::npos) << capture.sink().text();

  add_summary("a", "Third nearest.", at_distance(q_, 0.5, 1));
  add_summary("b", "Nearest.", at_distance(q_, 0.1, 2));
  add_summary("c", "Second nearest.", at_distance(q_, 0.3, 3));
  add_summary("d", "No vector.", std::nullopt);
  EXPECT_EQ(load(), "- Nearest.\n- Second nearest.");
  EXPECT_NE(capture.sink().text().find("[episodic] Injecting 2 past session(s) (similarity ≥ 0.82)"),
            std::string::npos);
  // Seen from session "b", the question's own session is another one.
  EXPECT_EQ(load("b"), "- Own session.\n- Second nearest.");
}

TEST_F(Episodic, TheBoundIsADistanceOfPointSix) {
  log::CaptureScope capture(log::Level::kDebug);
  add_summary("far", "Just outside.", at_distance(q_, 0.61, 4));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_NE(capture.sink().text().find(kNoneClose), std::string::npos);
  add_summary("near", "Just inside.", at_distance(q_, 0.59, 5));
  EXPECT_EQ(load(), "- Just inside.");
  EXPECT_NE(capture.sink().text().find("Injecting 1 past session(s)"), std::string::npos);
}

TEST_F(Episodic, TheTextStaysWithin1200Bytes) {
  log::CaptureScope capture(log::Level::kDebug);
  // 1198 bytes: with "- " and the line break 1201, so nothing at all, and
  // no record, even though a short second summary was taken.
  const std::int64_t big = add_summary("big", std::string(1198, 'x'), at_distance(q_, 0.1, 6));
  add_summary("short", "Short.", at_distance(q_, 0.2, 7));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(capture.sink().text().find("[episodic]"), std::string::npos);

  // 1197 bytes fit exactly; the second piece would pass the limit, but the
  // record still counts both.
  auto c = db_.connection();
  ASSERT_TRUE(c->execute("UPDATE chat_summaries SET summary = ?1 WHERE id = ?2", std::string(1197, 'y'), big));
  EXPECT_EQ(load(), "- " + std::string(1197, 'y'));
  EXPECT_NE(capture.sink().text().find("Injecting 2 past session(s)"), std::string::npos);
}

TEST_F(Episodic, WithoutAnEmbeddingThereIsNothingToSearch) {
  log::CaptureScope capture(log::Level::kDebug);
  add_summary("b", "Nearest.", at_distance(q_, 0.1, 2));
  avx2_ = false;
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(capture.sink().text().find("[episodic]"), std::string::npos);
}

}  // namespace
}  // namespace kestro::query
