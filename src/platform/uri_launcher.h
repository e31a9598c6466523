// Hands an address to the desktop's default handler for its scheme (the
// browser for https, the mail program for mailto). Which addresses may be
// handed over is the caller's decision. Any thread may call.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kestro::platform {

class UriLauncher {
 public:
  virtual ~UriLauncher() = default;
  virtual Status open(std::string_view uri) = 0;
};

}  // namespace kestro::platform
