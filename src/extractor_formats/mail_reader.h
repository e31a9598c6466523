// E-mail messages in MIME form as plain text: the Subject, From and Date
// lines, then the plain body (or the HTML body converted), then the quality
// verdict.
//
// Any thread. Only a message the MIME parser cannot read at all fails
// outright ("Email could not be read: ...").
#pragma once

#include <string_view>

#include "base/result.h"
#include "extractor/extracted_text.h"

namespace kestro::extractor {

Result<ExtractedText> read_email(std::string_view bytes);

}  // namespace kestro::extractor
