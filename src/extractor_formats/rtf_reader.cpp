/*
 * Turns RTF bytes into plain text in one left-to-right pass, then lets the shared quality check
 * accept or refuse the result. Text bytes gather in a buffer and are decoded together once a
 * control word or symbol must write its own text, a group closes or the input ends. Braces save
 * and restore the skip flag and the fallback count, while the code page belongs to the whole
 * document. The raw text is finally cut into trimmed lines and joined again.
 */
#include "extractor_formats/rtf_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "extractor/encoding_labels.h"
#include "extractor/package_transforms.h"
#include "extractor_formats/text_quality.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kRtfFormatName = "RTF document";

// Destinations whose groups hold no document text.
constexpr std::string_view kSkippedDestinations[] = {"fonttbl",
                                                     "colortbl",
                                                     "stylesheet",
                                                     "info",
                                                     "pict",
                                                     "object",
                                                     "fldinst",
                                                     "listtable",
                                                     "listoverridetable",
                                                     "rsidtbl",
                                                     "xmlnstbl",
                                                     "themedata",
                                                     "colorschememapping",
                                                     "datastore",
                                                     "latentstyles",
                                                     "generator",
                                                     "header",
                                                     "footer",
                                                     "headerl",
                                                     "headerr",
                                                     "headerf",
                                                     "footerl",
                                                     "footerr",
                                                     "footerf",
                                                     "revtbl",
                                                     "filetbl",
                                                     "pgdsctbl",
                                                     "bkmkstart",
                                                     "bkmkend"};

struct WordText {
  std::string_view word;
  std::string_view text;
};
constexpr WordText kTextWords[] = {
    {"par", "\n"},        {"row", "\n"},        {"line", "\n"},          {"sect", "\n"},         {"page", "\n"},
    {"tab", "\t"},        {"cell", "\t"},       {"emdash", "\u2014"},    {"endash", "\u2013"},   {"bullet", "\u2022"},
    {"lquote", "\u2018"}, {"rquote", "\u2019"}, {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"}};

// The encoding label of an ANSI code page number.
std::string code_page_label(std::int64_t number) {
  // An unlisted number becomes a "windows-" label, so 1251 gives "windows-1251". A number that
  // names no real encoding still gets a label, and the lookup in control_word() then decides.
  switch (number) {
    case 932:
      return "shift_jis";
    case 936:
      return "gbk";
    case 949:
      return "euc-kr";
    case 950:
      return "big5";
    case 10000:
      return "macintosh";
    case 65001:
      return "utf-8";
    default:
      return "windows-" + std::to_string(number);
  }
}

// Serves one document once: run() moves the output away at its end. It holds only a view, so the
// bytes must outlive it.
class RtfReader {
 public:
  explicit RtfReader(std::string_view bytes) : in_(bytes) {}

  std::string run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        // Saves the state for the matching brace; the new group starts with the same skip flag and
        // fallback count.
        stack_.push_back({skip_, uc_});
        pending_fallback_ = 0;
      } else if (c == '}') {
        ++pos_;
        flush();
        // A surplus closing brace returns to the defaults instead of stopping, so "Hello}} World"
        // keeps its last word.
        if (stack_.empty()) {
          skip_ = false;
          uc_ = 1;
        } else {
          skip_ = stack_.back().skip;
          uc_ = stack_.back().uc;
          stack_.pop_back();
        }
        pending_fallback_ = 0;
      } else if (c == '\r' || c == '\n') {
        // Raw line breaks only lay out the source. They are no text and use up no fallback.
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < in_.size()) {
        if (ascii::is_letter(in_[pos_ + 1])) {
          control_word();
        } else {
          control_symbol();
        }
      } else {
        ++pos_;
        text_byte(c);
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  struct Group {
    bool skip;
    std::int64_t uc;
  };

  void flush() {
    if (pending_.empty()) return;
    // Decoding waits for the whole run because one character may arrive as several escapes: under
    // code page 65001, \'e2\'82\'ac is a single euro sign.
    out_ += decode_without_bom(code_page_, pending_);
    pending_.clear();
  }

  // A byte of text: a due fallback consumes it, a skipped group drops it.
  void text_byte(char c) {
    // Checked before the skip flag, so a due fallback is counted down whatever the group.
    if (pending_fallback_ > 0) {
      --pending_fallback_;
    } else if (!skip_) {
      pending_.push_back(c);
    }
  }

  void append(std::string_view text) {
    // Bytes still waiting come earlier in the document, so they must reach the output first.
    flush();
    out_ += text;
  }

  void control_word() {
    std::size_t p = pos_ + 1;
    const std::size_t word_start = p;
    while (p < in_.size() && ascii::is_letter(in_[p])) ++p;
    const std::string_view word = in_.substr(word_start, p - word_start);
    std::optional<std::int64_t> param;
    const std::size_t param_start = p;
    if (p < in_.size() && in_[p] == '-') ++p;
    const std::size_t digits_start = p;
    while (p < in_.size() && ascii::is_digit(in_[p])) ++p;
    if (p > digits_start) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(in_.data() + param_start, in_.data() + p, value);
      // A number too large for 64 bits leaves the parameter unset, but its digits are still
      // consumed and do not leak into the text.
      if (ec == std::errc() && end == in_.data() + p) param = value;
    } else {
      p = param_start;  // a lone "-" is not part of the word
    }
    // A single space after the word ends it and is not text; a second one would be.
    if (p < in_.size() && in_[p] == ' ') ++p;
    pos_ = p;

    if (std::find(std::begin(kSkippedDestinations), std::end(kSkippedDestinations), word) !=
        std::end(kSkippedDestinations)) {
      // Holds until the group closes, when the saved flag comes back; nested groups inherit it.
      skip_ = true;
      return;
    }
    if (word == "uc") {
      uc_ = param ? std::max<std::int64_t>(*param, 0) : 1;
      return;
    }
    if (word == "ansicpg") {
      if (param) {
        // Takes effect in skipped groups too and is not undone by a closing brace. An unknown
        // label, such as the one for 99999, keeps the current code page.
        if (const auto encoding = encoding_for_label(code_page_label(*param))) code_page_ = *encoding;
      }
      return;
    }
    // Handled before the skip test because binary data may contain braces. Left unjumped in a
    // skipped picture, they would close groups and upset the stack.
    if (word == "bin") {
      if (param && *param > 0) {
        // Limits the jump to the bytes that remain, so an overlong count ends at the end of the
        // input.
        const auto left = static_cast<std::uint64_t>(in_.size() - pos_);
        pos_ += static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(*param), left));
      }
      return;
    }
    if (skip_) return;
    if (word == "u" && param) {
      flush();
      // Values above 32767 may be written as signed 16-bit numbers: -24816 + 65536 = 40720, which
      // is U+9F10.
      const std::int64_t value = *param < 0 ? *param + 65536 : *param;
      // Surrogates and values out of range write nothing, yet their fallback below is still
      // dropped.
      if (value >= 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        utf8::append(out_, static_cast<char32_t>(value));
      }
      pending_fallback_ = uc_;
      return;
    }
    for (const auto& [w, text] : kTextWords) {
      if (w == word) {
        append(text);
        return;
      }
    }
  }

  void control_symbol() {
    const char symbol = in_[pos_ + 1];
    pos_ += 2;
    switch (symbol) {
      case '*':
        skip_ = true;
        return;
      case '\\':
      case '{':
      case '}':
        // Goes through text_byte() so that an escaped brace or backslash can also serve as a
        // fallback character.
        text_byte(symbol);
        return;
      case '~':
        if (!skip_) append("\u00A0");
        return;
      case '_':
        if (!skip_) append("-");
        return;
      case '\n':
      case '\r':
        if (!skip_) append("\n");
        return;
      case '\'': {
        // Four characters in all, valid digits or not.
        const int hi = pos_ < in_.size() ? hex_digit(in_[pos_]) : -1;
        const int lo = pos_ + 1 < in_.size() ? hex_digit(in_[pos_ + 1]) : -1;
        pos_ = std::min(pos_ + 2, in_.size());
        // Both characters are already consumed, so "\'zzok" gives "ok"; a bad escape uses up no
        // fallback.
        if (hi < 0 || lo < 0) return;
        text_byte(static_cast<char>(hi << 4 | lo));
        return;
      }
      default:
        return;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  // Undecoded text bytes, in whatever code page is set when flush() runs.
  std::string pending_;
  TextEncoding code_page_{"windows-1252"};
  bool skip_ = false;
  std::int64_t uc_ = 1;
  std::int64_t pending_fallback_ = 0;
  std::vector<Group> stack_;
};

}  // namespace

std::string rtf_to_text(std::string_view bytes) {
  const std::string raw = RtfReader(bytes).run();
  std::string joined;
  bool first = true;
  for (std::string_view line : collect_trimmed_lines(raw)) {
    if (!first) joined.push_back('\n');
    joined += line;
    first = false;
  }
  return std::string(text::trim_white_space(joined));
}

Result<ExtractedText> read_rtf(std::string_view bytes) {
  // The page list is empty because a page break becomes a mere line feed here.
  return assess_text_quality(rtf_to_text(bytes), {}, kRtfFormatName);
}

}  // namespace kestro::extractor
