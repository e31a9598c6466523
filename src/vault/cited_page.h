// The page a citation names for a passage whose text runs over several
// pages: the page on which the question's matched words lie, told from the
// page starts stored with the chunk and the full-text index's matches.
// Chunks without stored page starts (documents without pages, or chunks
// stored before the starts were kept) are not told here: their citation
// keeps the page they start on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "extractor/extracted_text.h"

namespace kestro::vault {

using extractor::PageStart;

// The page starts of a chunk as stored ([[offset, page], ...], offsets
// ascending); nothing for a text of another shape. Pure.
std::optional<std::vector<PageStart>> parse_page_starts(std::string_view stored);

// The page whose part of the chunk holds the most of the distinct words
// (`word_offsets`: for each word, the content offsets it was matched at),
// the first of equals in the text; nothing when no word matched or there are no
// page starts. Pure.
std::optional<std::uint32_t> page_of_matched_words(std::span<const PageStart> page_starts,
                                                   std::span<const std::vector<std::size_t>> word_offsets);

// For the chunks among `chunk_ids` whose stored page starts name more than
// one page, the page their matched `words` lie on, where that can be told.
// Blocking (two reads on the pool); never fails: a failed read tells
// nothing, and the citations keep the first page.
std::map<std::int64_t, std::uint32_t> matched_pages(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                    std::span<const std::string> words);

}  // namespace kestro::vault
