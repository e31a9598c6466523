// In a process of its own: the runtime library is loaded once per process,
// and these cases need it not loaded yet.
#include <gtest/gtest.h>

#include "core/vault-engine/embeddings.h"
#include "core/vault-engine/onnx_session.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_engine {
namespace {

const std::filesystem::path kFixtureFolder = std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

TEST(OnnxRuntimeLibrary, MissingLibraryFailsTheBuilderAndALaterLoadStillWorks) {
  testing::TempDir dir;
  {
    testing::ScopedEnv ort("ORT_DYLIB_PATH", (dir / "libonnxruntime.so.1").string());
    EXPECT_EQ(onnx_runtime_library_path(), dir / "libonnxruntime.so.1");
    auto e = SentenceEmbedder::create(kFixtureFolder);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "Failed to create ONNX session builder");
  }
  // Unset: the copy beside the executable.
  testing::ScopedEnv ort("ORT_DYLIB_PATH", std::nullopt);
  EXPECT_EQ(onnx_runtime_library_path(), testing::build_bin_dir() / "libonnxruntime.so.1");
  auto session = OnnxSession::open(kFixtureFolder / kModelFileName);
  ASSERT_TRUE(session.has_value()) << session.error().message;
}

}  // namespace
}  // namespace kestro::vault_engine
