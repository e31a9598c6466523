// The direct answers over any question at any time: no crash, and an answer,
// when there is one, is well-formed UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/utf8.h"
#include "query/input_pipeline/direct_answers.h"
#include "query/input_pipeline/unit_conversions.h"
#include "tests/fuzz/query_text_fuzz_support.h"

using kestro::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "<+03>-3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first five bytes pick the clock: any second from 1970 to the year
  // 2255 (the clock counts nanoseconds in 64 bits). The rest is the question.
  std::int64_t seconds = 0;
  const std::size_t clock_bytes = size < 5 ? size : 5;
  for (std::size_t i = 0; i < clock_bytes; ++i) seconds = seconds * 256 + data[i];
  const kestro::ManualClock clock{kestro::SystemTime(std::chrono::seconds(seconds % 9000000000))};
  const std::string question(reinterpret_cast<const char*>(data) + clock_bytes, size - clock_bytes);

  if (const auto answer = kestro::query::run_input_pipeline(question, clock)) {
    check(kestro::utf8::is_valid(*answer));
  }
  if (const auto answer = kestro::query::convert_units(question)) {
    check(kestro::utf8::is_valid(*answer));
  }
  return 0;
}
