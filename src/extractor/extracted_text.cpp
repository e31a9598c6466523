/*
 * Shortens a text to a byte limit without splitting a UTF-8 character, then brings the page starts
 * and the truncated flag into line with the cut.
 */
#include "extractor/extracted_text.h"

#include <algorithm>

namespace kestro::extractor {

std::size_t text_cut_point(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[limit] exists here because the text is longer than the limit. For "aé" (3 bytes) and
  // limit 2, byte 2 is a continuation byte, so the cut moves back to 1.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool limit_extracted_text(ExtractedText& extracted, std::size_t limit) {
  if (extracted.text.size() <= limit) return false;
  const std::size_t cut = text_cut_point(extracted.text, limit);
  extracted.text.resize(cut);
  // A page starting exactly at the cut stays, with no text after it.
  std::erase_if(extracted.page_starts, [&](const PageStart& start) { return start.offset > cut; });
  extracted.truncated = true;
  return true;
}

}  // namespace kestro::extractor
