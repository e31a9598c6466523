/*
 * Extracts the text of PDF pages by interpreting their content streams. pdf_page_text finds the
 * page in the cached page list, and PageText::run inflates its content and hands it to qpdf's
 * parser, whose objects Callbacks gathers into operators for PageText::op. Shown strings are
 * decoded through fonts read from the resources, and line breaks and blanks are derived from
 * positions. Forms go back through run one level deeper. The count of inflated bytes lives in the
 * document's Impl, so it adds up across pages and calls. The other functions repair font maps or
 * examine the document as a whole.
 */
#include "extractor/pdf_page_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "base/utf8.h"
#include "extractor/pdf_fonts.h"
#include "extractor/pdf_objects_impl.h"

namespace kestro::extractor {
namespace {

// Forms nested deeper than this are not entered.
constexpr int kMaxFormDepth = 16;
// Saved graphics states beyond this many are not kept (their restores are
// then no-ops), so a hostile stream cannot grow the stack without bound.
constexpr std::size_t kMaxSavedStates = 4096;
// A gap wider than this share of the text size between two shown strings on
// one line is a word space.
constexpr double kWordGap = 0.15;
// A move across the line direction larger than this share of the text size
// starts a new line.
constexpr double kLineShift = 0.5;

// An affine transform [a b c d e f], applied to row vectors as in PDF.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // this × other: first this transform, then other.
  Matrix then(const Matrix& o) const {
    // A shift by 10 followed by a doubling gives {2, 0, 0, 2, 20, 0}: the shift is doubled too.
    // The reverse order would leave it at 10, so the order of operands matters wherever matrices
    // are combined.
    return {a * o.a + b * o.c, a * o.b + b * o.d,       c * o.a + d * o.c,
            c * o.b + d * o.d, e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
  }
  std::array<double, 2> point(double x, double y) const { return {x * a + y * c + e, x * b + y * d + f}; }
  // Leaves out e and f, as directions and lengths do not move with the origin.
  std::array<double, 2> vector(double x, double y) const { return {x * a + y * c, x * b + y * d}; }
};

Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

double number_of(QPDFObjectHandle o, double fallback = 0.0) { return o.isNumber() ? o.getNumericValue() : fallback; }

// Infinite or NaN entries would spread into each later position, so matrix_of refuses such a
// matrix and its callers keep the one they have.
bool finite_matrix(const Matrix& m) {
  return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) && std::isfinite(m.e) &&
         std::isfinite(m.f);
}

std::optional<Matrix> matrix_of(std::vector<QPDFObjectHandle>& operands, std::size_t first) {
  // Callers with fewer than six operands pass `first` as 0 and end up here.
  if (operands.size() < first + 6) return std::nullopt;
  for (std::size_t i = first; i < first + 6; ++i) {
    if (!operands[i].isNumber()) return std::nullopt;
  }
  Matrix m{number_of(operands[first]),     number_of(operands[first + 1]), number_of(operands[first + 2]),
           number_of(operands[first + 3]), number_of(operands[first + 4]), number_of(operands[first + 5])};
  if (!finite_matrix(m)) return std::nullopt;
  return m;
}

// ---------------------------------------------------------------- fonts

// A stream's decoded content; its raw content when it cannot be decoded.
std::string stream_bytes(QPDFObjectHandle stream) {
  std::shared_ptr<Buffer> data;
  try {
    data = stream.getStreamData(qpdf_dl_all);
  } catch (const std::exception&) {
    try {
      data = stream.getRawStreamData();
    } catch (const std::exception&) {
      return {};
    }
  }
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Used for both ToUnicode maps and embedded encodings.
std::optional<CharMap> char_map_of(QPDFObjectHandle object) {
  if (!object.isStream()) return std::nullopt;
  auto map = CharMap::parse(stream_bytes(object));
  if (!map) return std::nullopt;  // an unreadable map is as good as none
  return std::move(*map);
}

// A name outside these three gives kNone, which leaves the codes without text until Differences or
// a ToUnicode map supplies some.
BaseEncoding base_encoding_named(const std::string& name) {
  if (name == "/WinAnsiEncoding") return BaseEncoding::kWinAnsi;
  if (name == "/MacRomanEncoding") return BaseEncoding::kMacRoman;
  if (name == "/StandardEncoding") return BaseEncoding::kStandard;
  return BaseEncoding::kNone;
}

// Fills the 256 texts first and the widths second, because the width estimate looks at the text of
// a code.
void simple_font(QPDFObjectHandle font, PdfFontInfo& info) {
  const std::string base_font = font.getKey("/BaseFont").isName() ? font.getKey("/BaseFont").getName() : "";
  const bool symbol_font =
      base_font.find("Symbol") != std::string::npos || base_font.find("Dingbats") != std::string::npos;
  // Symbol fonts have an encoding of their own, so reading their codes as standard letters would
  // give wrong text.
  BaseEncoding base = symbol_font ? BaseEncoding::kNone : BaseEncoding::kStandard;
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  QPDFObjectHandle differences;
  if (encoding.isName()) {
    base = base_encoding_named(encoding.getName());
  } else if (encoding.isDictionary()) {
    if (encoding.getKey("/BaseEncoding").isName())
      base = base_encoding_named(encoding.getKey("/BaseEncoding").getName());
    differences = encoding.getKey("/Differences");
  }
  for (int code = 0; code < 256; ++code) {
    const char32_t ch = base_encoding_char(base, static_cast<std::uint8_t>(code));
    info.simple_texts[code].clear();
    if (ch != 0) utf8::append(info.simple_texts[code], ch);
  }
  if (differences.isArray()) {
    // A number sets the code and each name after it takes the next one: [65 /eacute /fi] gives 65
    // the accented letter and 66 the ligature. Starting at -1 makes names ahead of the first
    // number fall away.
    long long code = -1;
    for (int i = 0; i < differences.getArrayNItems(); ++i) {
      QPDFObjectHandle item = differences.getArrayItem(i);
      if (item.isInteger()) {
        code = item.getIntValue();
      } else if (item.isName() && code >= 0 && code < 256) {
        // qpdf keeps the slash in a name, and substr(1) removes it. An unknown glyph name empties
        // the text, replacing the base encoding's character.
        info.simple_texts[code] = glyph_name_text(item.getName().substr(1));
        ++code;
      }
    }
  }
  // Widths: the font's own, else the descriptor's missing width, else an
  // estimate from the standard fonts.
  std::vector<bool> known(256, false);
  QPDFObjectHandle widths = font.getKey("/Widths");
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  // -1 stands for a missing width that is absent. Zero is treated the same way below.
  const double missing = descriptor.isDictionary() ? number_of(descriptor.getKey("/MissingWidth"), -1.0) : -1.0;
  const long long first = font.getKey("/FirstChar").isInteger() ? font.getKey("/FirstChar").getIntValue() : -1;
  // Element i belongs to code first + i, so without a usable FirstChar the array cannot be
  // assigned to codes.
  if (widths.isArray() && first >= 0 && first < 256) {
    for (int i = 0; i < widths.getArrayNItems() && first + i < 256; ++i) {
      const long long code = first + i;
      if (code < 0 || code > 255) continue;
      info.simple_widths[code] = number_of(widths.getArrayItem(i), 0.0);
      known[code] = true;
    }
  }
  for (int code = 0; code < 256; ++code) {
    if (known[code]) continue;
    // The descriptor's value fills the codes a Widths array leaves out. A font without that array
    // gets estimates instead.
    if (missing > 0.0 && widths.isArray()) {
      info.simple_widths[code] = missing;
      continue;
    }
    // A text of one byte is an ASCII character and can be passed on directly. Empty or longer
    // texts are passed as 0, leaving the estimate to the font name and the code.
    const char32_t ch =
        info.simple_texts[code].size() == 1 ? static_cast<unsigned char>(info.simple_texts[code][0]) : 0;
    info.simple_widths[code] = standard_font_width(base_font, static_cast<std::uint8_t>(code), ch);
  }
}

// Sets how codes are split first, then the writing direction, then the advances. The direction
// must be known before the descendant font is read, because it decides which default applies.
void composite_font(QPDFObjectHandle font, PdfFontInfo& info) {
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  info.codes = PdfFontInfo::Codes::kTwoByte;
  if (encoding.isName()) {
    const std::string name = encoding.getName();
    info.vertical = name.size() >= 2 && name.substr(name.size() - 2) == "-V";
    // Picks out names such as /UniGB-UCS2-H, whose codes are already UTF-16. For /Identity-H it
    // stays false, and the codes are then no characters by themselves.
    info.ucs2 = name.rfind("/Uni", 0) == 0 &&
                (name.find("UCS2") != std::string::npos || name.find("UTF16") != std::string::npos);
  } else if (encoding.isStream()) {
    // A map without codespace ranges cannot split a string into codes, so such a font stays with
    // two-byte codes.
    if (auto map = char_map_of(encoding); map && !map->codespace.empty()) {
      info.codes = PdfFontInfo::Codes::kCharMap;
      info.encoding = std::move(*map);
    }
    info.vertical = number_of(encoding.getDict().getKey("/WMode")) == 1.0;
  }
  QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
  QPDFObjectHandle cid_font = descendants.isArray() && descendants.getArrayNItems() > 0 ? descendants.getArrayItem(0)
                                                                                        : QPDFObjectHandle::newNull();
  if (!cid_font.isDictionary()) return;
  if (info.vertical) {
    // Vertical advances: DW2's second number, -1000 unless the font says otherwise.
    QPDFObjectHandle dw2 = cid_font.getKey("/DW2");
    info.default_width = dw2.isArray() && dw2.getArrayNItems() == 2 ? number_of(dw2.getArrayItem(1), -1000.0) : -1000.0;
    // Returns before W is read, since W holds horizontal widths. cid_widths stays empty for
    // vertical fonts.
    return;
  }
  info.default_width = number_of(cid_font.getKey("/DW"), 1000.0);
  QPDFObjectHandle w = cid_font.getKey("/W");
  if (!w.isArray()) return;
  // [c [w1 w2 ...]] or [c_first c_last w]; ranges are bounded so that a
  // hostile array cannot ask for billions of entries.
  constexpr long long kMaxRange = 65536;
  const int n = w.getArrayNItems();
  // [10 [500 600] 20 22 700] gives CID 10 the width 500, CID 11 the width 600, and CIDs 20 to 22
  // the width 700. The index moves by two for the first form and by three for the second. An entry
  // that fits neither ends the loop, because the start of the next one could not be told; widths
  // read so far are kept.
  for (int i = 0; i < n;) {
    QPDFObjectHandle first = w.getArrayItem(i);
    if (!first.isInteger()) break;
    const long long cid = first.getIntValue();
    if (cid < 0 || cid > 0xFFFFFFFFLL) break;
    if (i + 1 < n && w.getArrayItem(i + 1).isArray()) {
      QPDFObjectHandle list = w.getArrayItem(i + 1);
      for (int k = 0; k < list.getArrayNItems() && k < kMaxRange; ++k) {
        if (cid + k >= 0) info.cid_widths[static_cast<std::uint32_t>(cid + k)] = number_of(list.getArrayItem(k));
      }
      i += 2;
    } else if (i + 2 < n && w.getArrayItem(i + 1).isInteger()) {
      const long long last = w.getArrayItem(i + 1).getIntValue();
      const double width = number_of(w.getArrayItem(i + 2));
      for (long long c = std::max(cid, 0LL); c <= last && c - cid < kMaxRange; ++c) {
        info.cid_widths[static_cast<std::uint32_t>(c)] = width;
      }
      i += 3;
    } else {
      break;
    }
  }
}

// The result is never null. A value that is not a dictionary gives the defaults, in which no code
// has any text.
std::shared_ptr<const PdfFontInfo> read_font(QPDFObjectHandle font) {
  auto info = std::make_shared<PdfFontInfo>();
  if (!font.isDictionary()) return info;
  if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
    composite_font(font, *info);
  } else {
    simple_font(font, *info);
  }
  // Read for both kinds of font, and left empty when the entry is absent, is a name or cannot be
  // parsed.
  info->to_unicode = char_map_of(font.getKey("/ToUnicode"));
  return info;
}

// ---------------------------------------------------------------- the interpreter

struct GraphicsState {
  // The text parameters sit beside the transform so that q and Q save and restore them together.
  // The text and line matrices are not part of this state and live in PageText.
  Matrix ctm;
  std::shared_ptr<const PdfFontInfo> font;
  double font_size = 0.0;
  double char_spacing = 0.0;
  double word_spacing = 0.0;
  double horizontal_scale = 1.0;
  double leading = 0.0;
  double rise = 0.0;
};

// Collects the text of one page, forms included. A fresh object is needed for each page, as the
// output, the set of entered forms and the last position carry on from one operator to the next.
class PageText {
 public:
  PageText(PdfDocument::Impl& document, std::size_t limit,
           std::map<QPDFObjGen, std::shared_ptr<const PdfFontInfo>>& fonts)
      : document_(document), limit_(limit), fonts_(fonts) {}

  // Strictly greater, so a text of exactly `limit_` bytes is not full. The text taken can be
  // longer than the limit, since a shown string is appended whole before this is asked.
  bool full() const { return text_.size() > limit_; }
  std::string take() { return std::move(text_); }

  // Interprets the content of a stream or an array of streams, inflated
  // within what is left of the document's budget.
  void run(QPDFObjectHandle resources, QPDFObjectHandle content, int depth);

  // One operator with its operands.
  void op(const std::string& name, std::vector<QPDFObjectHandle>& args, QPDFObjectHandle resources, int depth);

 private:
  void show(const std::string& bytes);
  void show_array(QPDFObjectHandle array);
  // Leaves the line matrix alone, so that a following Td still counts from the start of the line
  // and not from the end of the shown text.
  void move_glyph(double tx, double ty) { text_matrix_ = translation(tx, ty).then(text_matrix_); }
  // Moves from the start of the current line, and makes the new place both the line start and the
  // text position.
  void move_text(double tx, double ty) {
    line_matrix_ = translation(tx, ty).then(line_matrix_);
    text_matrix_ = line_matrix_;
  }
  void set_font(const std::string& name, double size, QPDFObjectHandle resources);
  void draw_form(const std::string& name, QPDFObjectHandle resources, int depth);
  void append_break(const char* separator);

  PdfDocument::Impl& document_;
  std::size_t limit_;
  std::map<QPDFObjGen, std::shared_ptr<const PdfFontInfo>>& fonts_;
  std::string text_;
  GraphicsState gs_;
  std::vector<GraphicsState> saved_;
  std::size_t unsaved_ = 0;  // saves beyond kMaxSavedStates, restored as no-ops
  Matrix text_matrix_;
  Matrix line_matrix_;
  std::set<QPDFObjGen> forms_seen_;
  // Where the last shown string ended, its line direction and text size.
  bool have_last_ = false;
  std::array<double, 2> last_end_{};
  std::array<double, 2> last_dir_{1.0, 0.0};
  double last_size_ = 0.0;
};

// Gathers operands until an operator arrives, as PDF content puts the operator last. Each run has
// its own instance with the resources and depth of that content, so a form's operands do not mix
// with those of the page.
class Callbacks : public QPDFObjectHandle::ParserCallbacks {
 public:
  Callbacks(PageText& page, QPDFObjectHandle resources, int depth)
      : page_(page), resources_(std::move(resources)), depth_(depth) {}

  void handleObject(QPDFObjectHandle object, std::size_t, std::size_t) override {
    // Ends the parse of the current content only. When a form fills the text, the page's own parse
    // stops at its next object.
    if (page_.full()) terminateParsing();
    if (object.isOperator()) {
      page_.op(object.getOperatorValue(), operands_, resources_, depth_);
      operands_.clear();
    } else if (operands_.size() < 64) {
      operands_.push_back(std::move(object));
    }
  }
  void handleEOF() override {}

 private:
  PageText& page_;
  QPDFObjectHandle resources_;
  int depth_;
  std::vector<QPDFObjectHandle> operands_;
};

// Keeps what a stream inflates to, up to `room` bytes; past it the stream's
// decoding is stopped.
class BoundedContent : public Pipeline {
 public:
  // Not derived from std::exception, so handlers for that type in this file let it through. Both
  // calls that pipe into this sink catch it by its own type.
  struct Spent {};

  BoundedContent(std::string& out, std::uint64_t room, bool keep = true)
      : Pipeline("page content", nullptr), out_(out), room_(room), keep_(keep) {}
  // With room for 10 bytes, a write of 8 leaves 2. A following write of 5 keeps 2, marks the sink
  // as spent and throws. Content that fills the room exactly does not count as spent.
  void write(unsigned char const* data, size_t len) override {
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(len, room_));
    if (keep_) out_.append(reinterpret_cast<const char*>(data), taken);
    room_ -= taken;
    taken_ += taken;
    if (taken < len) {
      spent_ = true;
      throw Spent{};
    }
  }
  // This sink is the end of the chain, so there is nothing to pass on or flush.
  void finish() override {}
  bool spent() const { return spent_; }
  std::uint64_t taken() const { return taken_; }

 private:
  std::string& out_;
  std::uint64_t room_;
  bool keep_;
  std::uint64_t taken_ = 0;
  bool spent_ = false;
};

// The streams of a page's or form's content: one, or an array of them.
std::vector<QPDFObjectHandle> content_streams(QPDFObjectHandle content) {
  if (content.isArray()) return content.getArrayAsVector();
  return {content};
}

// Throws when a stream cannot be decoded or parsed. For a page this becomes the error result of
// pdf_page_text, while draw_form catches it and drops only the form.
void PageText::run(QPDFObjectHandle resources, QPDFObjectHandle content, int depth) {
  std::string data;
  for (QPDFObjectHandle& stream : content_streams(content)) {
    if (!stream.isStream()) continue;
    // Taken after the previous stream's separator was added, so separators do not count against
    // the budget.
    const std::size_t before = data.size();
    // The counter can stand above the budget once it has been spent. Without the min, the unsigned
    // subtraction would wrap to a huge room.
    BoundedContent sink(data,
                        kPdfContentInflateBudget - std::min(document_.content_inflated, kPdfContentInflateBudget));
    bool decoded = false;
    try {
      decoded = stream.pipeStreamData(&sink, 0, qpdf_dl_all, true);
    } catch (const BoundedContent::Spent&) {
    }
    // The extra 1 lifts the counter above the budget, which is what pdf_content_budget_spent
    // tests. With 10 bytes left and a stream of 25, 10 are counted and the 1 tells this from a
    // stream of exactly 10.
    document_.content_inflated += data.size() - before + (sink.spent() ? 1 : 0);
    // What was inflated up to here is still interpreted, so a page cut short by the budget gives
    // partial text and no error.
    if (sink.spent()) break;
    if (!decoded) throw std::runtime_error("the content stream could not be decoded");
    // Streams of one content array are joined as if one, apart by a blank.
    data.push_back('\n');
  }
  // The content is lent to the parser without a copy (it may be large) and
  // taken back before it goes.
  QPDFObjectHandle lent = QPDFObjectHandle::newStream(
      &document_.pdf, std::make_shared<Buffer>(reinterpret_cast<unsigned char*>(data.data()), data.size()));
  Callbacks callbacks(*this, std::move(resources), depth);
  try {
    lent.parseAsContents(&callbacks);
  } catch (...) {
    // The new stream belongs to the qpdf document and can outlive this call, while `data` cannot.
    // Both ways out must therefore replace its buffer.
    lent.replaceStreamData(std::string(), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    throw;
  }
  lent.replaceStreamData(std::string(), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
}

// Applies one operator to the graphics state, the matrices or the text. Unknown operators are
// ignored, and so are calls whose string, name, array or matrix operand is missing or of the wrong
// type.
void PageText::op(const std::string& name, std::vector<QPDFObjectHandle>& args, QPDFObjectHandle resources, int depth) {
  // Counts operands from the end, so arg(1) is the last one, and surplus operands in front do no
  // harm. A missing or non-numeric operand reads as 0.
  auto arg = [&](std::size_t from_end) -> double {
    return args.size() >= from_end ? number_of(args[args.size() - from_end]) : 0.0;
  };
  if (name == "q") {
    if (saved_.size() < kMaxSavedStates)
      saved_.push_back(gs_);
    else
      ++unsaved_;
  } else if (name == "Q") {
    // The saves that were not kept are the innermost ones, so they must be used up first. After
    // 4098 saves the first two restores do nothing and the third takes the top of the stack.
    if (unsaved_ > 0) {
      --unsaved_;
    } else if (!saved_.empty()) {
      gs_ = std::move(saved_.back());
      saved_.pop_back();
    }
  } else if (name == "cm") {
    // The new matrix applies before the current one, so it works in the coordinates already in
    // force.
    if (auto m = matrix_of(args, args.size() >= 6 ? args.size() - 6 : 0)) gs_.ctm = m->then(gs_.ctm);
  } else if (name == "BT") {
    text_matrix_ = line_matrix_ = Matrix{};
  } else if (name == "Tf") {
    if (args.size() >= 2 && args[args.size() - 2].isName())
      set_font(args[args.size() - 2].getName(), arg(1), resources);
  } else if (name == "Td") {
    move_text(arg(2), arg(1));
  } else if (name == "TD") {
    // "0 -14 TD" sets the leading to 14, and a later T* then moves by -14 again.
    gs_.leading = -arg(1);
    move_text(arg(2), arg(1));
  } else if (name == "Tm") {
    if (auto m = matrix_of(args, args.size() >= 6 ? args.size() - 6 : 0)) text_matrix_ = line_matrix_ = *m;
  } else if (name == "T*") {
    move_text(0, -gs_.leading);
  } else if (name == "Tc") {
    gs_.char_spacing = arg(1);
  } else if (name == "Tw") {
    gs_.word_spacing = arg(1);
  } else if (name == "Tz") {
    // The operand is a percentage: 80 becomes 0.8.
    gs_.horizontal_scale = arg(1) / 100.0;
  } else if (name == "TL") {
    gs_.leading = arg(1);
  } else if (name == "Ts") {
    gs_.rise = arg(1);
  } else if (name == "Tj") {
    if (!args.empty() && args.back().isString()) show(args.back().getStringValue());
  } else if (name == "'") {
    move_text(0, -gs_.leading);
    if (!args.empty() && args.back().isString()) show(args.back().getStringValue());
  } else if (name == "\"") {
    if (args.size() >= 3) {
      // The operands are word spacing, character spacing and string, in that order. Both spacings
      // stay in force for later strings.
      gs_.word_spacing = arg(3);
      gs_.char_spacing = arg(2);
    }
    move_text(0, -gs_.leading);
    if (!args.empty() && args.back().isString()) show(args.back().getStringValue());
  } else if (name == "TJ") {
    if (!args.empty() && args.back().isArray()) show_array(args.back());
  } else if (name == "Do") {
    if (!args.empty() && args.back().isName()) draw_form(args.back().getName(), resources, depth);
  }
}

// Looks the font up by name in the resources of the content being run, so the same name can mean
// another font inside a form.
void PageText::set_font(const std::string& name, double size, QPDFObjectHandle resources) {
  gs_.font_size = std::isfinite(size) ? size : 0.0;
  // Cleared before the lookup, so a name that leads nowhere leaves no font and its strings are
  // skipped. Otherwise they would be decoded with the previous font's codes.
  gs_.font.reset();
  if (!resources.isDictionary()) return;
  QPDFObjectHandle fonts = resources.getKey("/Font");
  if (!fonts.isDictionary()) return;
  QPDFObjectHandle font = fonts.getKey(name);
  if (!font.isDictionary()) return;
  // Only an indirect font has an object id of its own to serve as a cache key. Direct ones are
  // read anew on each Tf.
  if (font.isIndirect()) {
    auto& cached = fonts_[font.getObjGen()];
    if (!cached) cached = read_font(font);
    gs_.font = cached;
  } else {
    gs_.font = read_font(font);
  }
}

// Adds a blank or a newline without doubling it. Nothing is added at the start of the text or
// after a newline, and a newline replaces a blank before it, so "foo " becomes "foo\n".
void PageText::append_break(const char* separator) {
  if (text_.empty()) return;
  const char last = text_.back();
  if (last == '\n' || (separator[0] == ' ' && last == ' ')) return;
  if (separator[0] == '\n' && last == ' ') text_.pop_back();
  text_ += separator;
}

// Decides from the start position whether a break belongs before the string, appends the glyph
// texts while advancing the text matrix, and records where the string ended for the next
// comparison.
void PageText::show(const std::string& bytes) {
  if (!gs_.font) return;  // text without a usable font shows nothing readable
  const PdfFontInfo& font = *gs_.font;
  const bool vertical = font.vertical;
  const Matrix base = gs_.ctm;
  // Positions are compared after both the text matrix and the ctm are applied, so strings placed
  // under different transforms remain comparable.
  const Matrix start = text_matrix_.then(base);
  const auto origin = start.point(0.0, gs_.rise);
  auto dir = vertical ? start.vector(0.0, -1.0) : start.vector(1.0, 0.0);
  const double dir_length = std::hypot(dir[0], dir[1]);
  const auto up = start.vector(0.0, 1.0);
  // The size as drawn: a font size of 1 under a text matrix that scales by 12 counts as 12.
  // Negative font sizes occur with flipped matrices, hence the absolute value.
  const double size = std::abs(gs_.font_size) * std::hypot(up[0], up[1]);
  // A degenerate matrix gives length 0 and the direction stays as it is, which avoids dividing by
  // zero.
  if (dir_length > 0.0) dir = {dir[0] / dir_length, dir[1] / dir_length};

  const std::vector<ShownGlyph> glyphs = font.decode(bytes);
  if (have_last_ && !glyphs.empty()) {
    const double dx = origin[0] - last_end_[0];
    const double dy = origin[1] - last_end_[1];
    // `across` is the distance from the previous string's line and `along` the distance in its
    // direction. At size 12, a step down of 14 exceeds 6 and starts a line. A gap of 3 on the same
    // line exceeds 1.8 and gives a blank, and a raised string 2 higher stays on the line.
    const double across = last_dir_[0] * dy - last_dir_[1] * dx;
    const double along = last_dir_[0] * dx + last_dir_[1] * dy;
    // The larger size sets the thresholds, so a small superscript next to large text is not taken
    // for a new line.
    const double scale = std::max(last_size_, size);
    if (std::abs(across) > kLineShift * scale) {
      append_break("\n");
    } else if (along > kWordGap * scale || along < -kLineShift * scale) {
      append_break(" ");
    }
  }
  for (const ShownGlyph& glyph : glyphs) {
    text_ += glyph.text;
    // Word spacing applies on top of character spacing, and only to glyphs that decode() has
    // marked as a one-byte code 32.
    const double spacing = gs_.char_spacing + (glyph.word_space ? gs_.word_spacing : 0.0);
    if (vertical) {
      // Vertical widths are normally negative: -1000 at size 12 moves down by 12. Horizontal
      // scaling does not apply in this direction.
      move_glyph(0.0, glyph.width / 1000.0 * gs_.font_size + spacing);
    } else {
      // Scaling covers the spacing as well: width 500 at size 12 with a spacing of 1 and a scale
      // of 0.5 moves by 3.5.
      move_glyph((glyph.width / 1000.0 * gs_.font_size + spacing) * gs_.horizontal_scale, 0.0);
    }
  }
  // An empty string leaves the last position as it was. Glyphs without text still count, since
  // they take up room on the line.
  if (glyphs.empty()) return;
  const Matrix end = text_matrix_.then(base);
  last_end_ = end.point(0.0, gs_.rise);
  last_dir_ = dir;
  last_size_ = size;
  // With an end that is not finite, the next string is appended without a comparison.
  have_last_ = std::isfinite(last_end_[0]) && std::isfinite(last_end_[1]);
}

// Numbers only move the text position, and show() then finds a gap by comparing places. At size
// 12, -250 moves forward by 3 and gives a blank before the next string, while 120 moves back by
// 1.44 and gives none.
void PageText::show_array(QPDFObjectHandle array) {
  for (int i = 0; i < array.getArrayNItems(); ++i) {
    QPDFObjectHandle item = array.getArrayItem(i);
    if (item.isString()) {
      show(item.getStringValue());
    } else if (item.isNumber()) {
      const double shift = -item.getNumericValue() / 1000.0 * gs_.font_size;
      if (!std::isfinite(shift)) continue;
      if (gs_.font && gs_.font->vertical) {
        move_glyph(0.0, shift);
      } else {
        move_glyph(shift * gs_.horizontal_scale, 0.0);
      }
    }
    // Checked after each item because the parser sees the whole array as one object and cannot
    // stop within it.
    if (full()) return;
  }
}

// Runs the form's content as if it stood in the page. Its text goes to the same output, while the
// graphics state and both matrices are put back afterwards.
void PageText::draw_form(const std::string& name, QPDFObjectHandle resources, int depth) {
  if (depth >= kMaxFormDepth || !resources.isDictionary()) return;
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return;
  QPDFObjectHandle form = xobjects.getKey(name);
  if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) return;
  // Each form is entered once a page, which also ends forms that draw
  // themselves.
  if (form.isIndirect() && !forms_seen_.insert(form.getObjGen()).second) return;
  // The last shown position is not among the things kept, so the first string after the form is
  // compared with the form's own last string.
  const GraphicsState outer = gs_;
  const Matrix outer_text = text_matrix_;
  const Matrix outer_line = line_matrix_;
  const std::size_t outer_saved = saved_.size();
  QPDFObjectHandle matrix = form.getDict().getKey("/Matrix");
  if (matrix.isArray() && matrix.getArrayNItems() == 6) {
    std::vector<QPDFObjectHandle> items;
    for (int i = 0; i < 6; ++i) items.push_back(matrix.getArrayItem(i));
    if (auto m = matrix_of(items, 0)) gs_.ctm = m->then(gs_.ctm);
  }
  QPDFObjectHandle own = form.getDict().getKey("/Resources");
  try {
    // A form without its own resource dictionary looks names up in that of the content drawing it.
    run(own.isDictionary() ? own : resources, form, depth + 1);
  } catch (const std::exception&) {
    // A form whose content cannot be read adds nothing; the page goes on.
  }
  // Drops states the form saved without restoring, so a later Q in the outer content does not pick
  // one up.
  saved_.resize(std::min(saved_.size(), outer_saved));
  gs_ = outer;
  text_matrix_ = outer_text;
  line_matrix_ = outer_line;
}

// The leaves of the page tree in document order. A node met a second time
// (a tree that loops back on itself) is passed over; a kid that is not a
// dictionary stays in the list as a page that cannot be read.
std::vector<QPDFObjectHandle> walk_page_tree(QPDFObjectHandle root) {
  std::vector<QPDFObjectHandle> pages;
  std::set<QPDFObjGen> seen;
  struct Node {
    QPDFObjectHandle kids;
    int next = 0;
  };
  // An explicit stack instead of recursion, so a deeply nested tree does not use up the call
  // stack.
  std::vector<Node> stack;
  auto enter = [&](QPDFObjectHandle node) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
    // Kids makes a node an inner one, unless its type says it is a page. A dictionary without Kids
    // counts as a page whatever its type.
    if (node.isDictionary() && node.getKey("/Kids").isArray() && !node.getKey("/Type").isNameAndEquals("/Page")) {
      stack.push_back({node.getKey("/Kids"), 0});
    } else {
      pages.push_back(node);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Node& top = stack.back();
    if (top.next >= top.kids.getArrayNItems()) {
      stack.pop_back();
      continue;
    }
    // The index must advance before enter() runs: enter() may push onto the stack, and that can
    // move its elements and leave `top` dangling.
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    enter(kid);
  }
  return pages;
}

// Throws when there is no page tree, so callers wrap it in a try block. The list is built once and
// kept in the Impl, which keeps page indexes stable between calls.
std::vector<QPDFObjectHandle>& pages_of(PdfDocument& document) {
  auto& impl = document.impl();
  if (!impl.pages) {
    QPDFObjectHandle root = impl.pdf.getRoot().getKey("/Pages");
    if (!root.isDictionary()) throw std::runtime_error("the document has no page tree");
    impl.pages = walk_page_tree(root);
  }
  return *impl.pages;
}

// A page's attribute, from the page or the nearest Pages node above it.
QPDFObjectHandle inherited(QPDFObjectHandle node, const std::string& key) {
  // Ends the climb when Parent links run in a circle.
  std::set<QPDFObjGen> seen;
  while (node.isDictionary()) {
    if (node.hasKey(key)) return node.getKey(key);
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

// The depth of the form XObjects a resource dictionary can draw (forms
// drawing forms), each form's depth worked out once; nothing when a form can
// draw itself or the forms nest deeper than kMaxFormDepth.
class FormNesting {
 public:
  // `level` is the number of forms already around these resources. A form that draws nothing adds
  // 1 to whatever draws it, so a page drawing A, which draws B, gets 2. Failure anywhere ends the
  // whole walk.
  std::optional<int> depth_of(QPDFObjectHandle resources, int level) {
    if (!resources.isDictionary()) return 0;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return 0;
    int deepest = 0;
    for (const std::string& key : xobjects.getKeys()) {
      QPDFObjectHandle form = xobjects.getKey(key);
      if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
      if (level >= kMaxFormDepth) return std::nullopt;
      const QPDFObjGen id = form.getObjGen();
      std::optional<int> below;
      if (const auto known = depths_.find(id); known != depths_.end()) {
        below = known->second;
      } else {
        // `open_` holds the forms on the way down to this one, so meeting one again means that it
        // draws itself. Drawing a finished form twice is no loop, and `depths_` answers for it.
        if (!open_.insert(id).second) return std::nullopt;
        below = depth_of(form.getDict().getKey("/Resources"), level + 1);
        open_.erase(id);
        if (!below) return std::nullopt;
        depths_[id] = *below;
      }
      deepest = std::max(deepest, *below + 1);
      // Needed even for remembered depths: a form of depth 3 fits at level 10 but not at level 14.
      if (level + deepest > kMaxFormDepth) return std::nullopt;
    }
    return deepest;
  }

 private:
  std::map<QPDFObjGen, int> depths_;
  std::set<QPDFObjGen> open_;
};

// Prefers qpdf's bare detail, as what() also carries the file name and position.
std::string exception_message(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e); q != nullptr && !q->getMessageDetail().empty()) {
    return q->getMessageDetail();
  }
  return e.what();
}

}  // namespace

bool pdf_needs_password(const PdfDocument& document) {
  try {
    QPDF& pdf = document.impl().pdf;
    return pdf.getTrailer().hasKey("/Encrypt") && !pdf.isEncrypted();
  } catch (const std::exception&) {
    return false;
  }
}

// Puts the missing slash before a CMap name, turning "/CMapName Adobe-Identity-UCS" into
// "/CMapName /Adobe-Identity-UCS". CharMap::parse refuses the first form as an undefined name, and
// the font would lose its ToUnicode map. The change is made in the open document, so pages read
// afterwards see it.
std::size_t repair_pdf_font_maps(PdfDocument& document) {
  auto maps = collect_pdf_font_maps(document);
  if (!maps) return 0;
  constexpr std::string_view kKey = "/CMapName";
  std::size_t repaired = 0;
  for (const PdfObjectId& id : *maps) {
    try {
      QPDFObjectHandle object = document.impl().pdf.getObjectByID(static_cast<int>(id.number), id.generation);
      if (!object.isStream()) continue;
      std::string data = stream_bytes(object);
      if (data.size() < 9) continue;
      std::size_t pos = data.find(kKey);
      if (pos == std::string::npos) continue;
      pos += kKey.size();
      while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) ++pos;
      // A name that already has its slash is left alone. A map shared by several fonts is
      // therefore mended and counted once, though its id is listed repeatedly.
      if (pos >= data.size() || data[pos] == '/') continue;
      data.insert(pos, 1, '/');
      // The nulls clear the filter entries. Left in place, they would make a later read try to
      // inflate plain text.
      object.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      ++repaired;
    } catch (const std::exception&) {
      continue;
    }
  }
  return repaired;
}

Result<std::size_t> pdf_page_count(PdfDocument& document) {
  try {
    return pages_of(document).size();
  } catch (const std::exception& e) {
    return fail(exception_message(e));
  }
}

bool pdf_forms_nest_within_bound(PdfDocument& document) {
  try {
    // One instance serves the whole document, so a form used on many pages is measured once.
    FormNesting nesting;
    for (QPDFObjectHandle& page : pages_of(document)) {
      if (!nesting.depth_of(inherited(page, "/Resources"), 0)) return false;
    }
    return true;
  } catch (const std::exception&) {
    // A document whose objects cannot be walked is left to the readers.
    return true;
  }
}

// Measures the pages' own content streams without interpreting them or touching the document's
// running count. Content inside forms is not included here; run() counts that when it is drawn.
bool pdf_content_inflates_within_budget(PdfDocument& document) {
  try {
    std::uint64_t inflated = 0;
    for (QPDFObjectHandle& page : pages_of(document)) {
      for (QPDFObjectHandle& stream : content_streams(page.getKey("/Contents"))) {
        if (!stream.isStream()) continue;
        // Counted, not kept.
        std::string kept;
        // Each sink takes at most the room it was given, so `inflated` never exceeds the budget
        // and the subtraction cannot wrap.
        BoundedContent sink(kept, kPdfContentInflateBudget - inflated, false);
        try {
          stream.pipeStreamData(&sink, 0, qpdf_dl_all, true);
        } catch (const BoundedContent::Spent&) {
          return false;
        }
        inflated += sink.taken();
      }
    }
  } catch (const std::exception&) {
    // A document whose objects cannot be walked is left to the readers.
  }
  return true;
}

bool pdf_content_budget_spent(const PdfDocument& document) {
  // Using the budget up exactly is not overspending. run() adds 1 for a stream it had to stop.
  return document.impl().content_inflated > kPdfContentInflateBudget;
}

Result<std::string> pdf_page_text(PdfDocument& document, std::size_t index, std::size_t limit) {
  try {
    auto& pages = pages_of(document);
    // `index` counts from 0, while the message counts from 1 as readers do.
    if (index >= pages.size()) return fail(fmt::format("the document has no page {}", index + 1));
    QPDFPageObjectHelper page(pages[index]);
    // walk_page_tree keeps such entries in the list, so one bad page fails by itself and the
    // others keep their numbers.
    if (!page.getObjectHandle().isDictionary()) return fail("the page is not a dictionary");
    // The cache lasts for this call and is shared by the page and its forms.
    std::map<QPDFObjGen, std::shared_ptr<const PdfFontInfo>> fonts;
    PageText text(document.impl(), limit, fonts);
    QPDFObjectHandle resources = inherited(page.getObjectHandle(), "/Resources");
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    // A page without content is an empty page and not an error.
    if (contents.isNull()) return std::string();
    text.run(resources, contents, 0);
    return text.take();
  } catch (const std::exception& e) {
    return fail(exception_message(e));
  }
}

}  // namespace kestro::extractor
