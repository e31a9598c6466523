// Shared by the fuzz targets over the question and answer text steps: a
// check that aborts, and a log sink that formats every record and keeps none.
#pragma once

#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace kestro::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class DiscardSink final : public log::Sink {
 public:
  void write(log::Record) override {}
  void flush(Duration) override {}
};

// Every level enabled, so the records' formatting runs too.
inline void discard_logs() {
  static const bool installed = [] {
    log::install(std::make_shared<DiscardSink>(), log::Filter(log::Level::kTrace));
    return true;
  }();
  (void)installed;
}

}  // namespace kestro::fuzz
