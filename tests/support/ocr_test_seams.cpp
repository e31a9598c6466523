/*
 * Answers recognition calls from a shared script and records what each call was given.
 */
#include "tests/support/ocr_test_seams.h"

namespace kestro::testing {

Result<std::string> ScriptedRecognizer::recognize(std::span<const std::uint8_t> pixels, std::int32_t width,
                                                  std::int32_t height, float) {
  // The count before this call is its number, so the first call is 0.
  const std::size_t call = script_.sizes.size();
  script_.sizes.emplace_back(width, height);
  script_.byte_counts.push_back(pixels.size());
  // Larger images leave no entry, so an index here can differ from the call number.
  if (pixels.size() < 4096) script_.images.emplace_back(pixels.begin(), pixels.end());
  if (script_.clock != nullptr) script_.clock->advance(script_.per_page);
  if (script_.cancel_on_call && call == script_.cancel_call) script_.cancel_on_call->cancel();
  if (script_.on_call) script_.on_call(call);
  return call < script_.texts.size() ? script_.texts[call] : std::string();
}

ocr::OcrTools scripted_ocr_tools(ScriptedRecognizer::Script& script) {
  ocr::OcrTools tools = ocr::system_ocr_tools(*script.clock);
  // The script is held by reference and must outlive the tools and their recognisers.
  tools.recognizer = [&script]() -> Result<std::unique_ptr<ocr::PageRecognizer>> {
    return std::unique_ptr<ocr::PageRecognizer>(std::make_unique<ScriptedRecognizer>(script));
  };
  return tools;
}

}  // namespace kestro::testing
