/*
 * Writes a tree of made-up documents from one seed, and reduces a finished tree to a single
 * digest. write_corpus drives the work: it derives generators from the seed, a stream number and
 * an index, has a format builder return a whole file as a string, and writes that under the root
 * while adding to the file and byte totals. The big CSV and random files are streamed to disk in
 * blocks instead. Office and book formats are assembled through Zip, PDFs through pdf_file, and
 * scan pages by rendering a text PDF with PDFium. Draw order is part of the output: adding,
 * removing or moving a draw changes that generator's later content.
 */
#include "indexing_corpus.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

#include "base/blake3.h"
#include "extractor/pdfium.h"

namespace kestro::bench {
namespace {

namespace fs = std::filesystem;

// splitmix64: small, fast and the same everywhere (the standard library's
// distributions are not).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The state advances by a fixed odd step and the output is a scrambled copy of it, so a seed of
  // zero works as well as another and the state never gets stuck.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be zero, because it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Both ends are included and lo must not exceed hi: between(6, 16) is 6 + below(11), so 6 to 16.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into 0 up to but not
  // including 1. text_size() and the page count in mixed_file() rely on 1 being out of reach.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Each file's generator comes from the seed and the file's number alone.
Rng rng_for(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
  // The stream number separates the groups of files that share a seed. One to three draws are
  // thrown away depending on the index, and the next is mixed with the index itself: index 4 gives
  // 4 % 3 + 1 = 2 discarded draws, and the third goes into the new seed. No state carries over
  // between calls, so files can be added to a group without changing the earlier ones.
  Rng mix(seed ^ (stream * 0xD1B54A32D192ED03ULL));
  for (std::uint64_t i = 0; i < (index % 3) + 1; ++i) mix.next();
  return Rng(mix.next() ^ (index * 0x9E3779B97F4A7C15ULL));
}

// The entries are lower-case ASCII letters with no punctuation. Builders lean on this when they
// put words unescaped into PDF strings, RTF, CSV and XML attributes. The array size and the list
// must change together, since a missing entry would become an empty view and sentence() writes to
// the first character of its word. Reordering the list changes the generated text, and
// write_mixed() takes folder names from the first 40 entries.
constexpr std::array<std::string_view, 200> kWords = {
    "the",     "report",  "team",     "project",  "meeting",   "budget",   "customer", "order",    "delivery",
    "quarter", "revenue", "growth",   "market",   "office",    "review",   "policy",   "contract", "account",
    "invoice", "payment", "schedule", "product",  "service",   "support",  "quality",  "design",   "process",
    "system",  "network", "server",   "client",   "manager",   "director", "engineer", "analyst",  "research",
    "study",   "result",  "figure",   "table",    "chapter",   "section",  "summary",  "draft",    "version",
    "update",  "change",  "request",  "approval", "signature", "travel",   "plan",     "goal",     "target",
    "risk",    "issue",   "action",   "item",     "note",      "letter",   "morning",  "evening",  "monday",
    "tuesday", "friday",  "january",  "march",    "august",    "october",  "december", "north",    "south",
    "river",   "coast",   "city",     "village",  "garden",    "kitchen",  "library",  "museum",   "water",
    "energy",  "power",   "light",    "heat",     "weather",   "season",   "summer",   "winter",   "spring",
    "strong",  "careful", "early",    "late",     "simple",    "clear",    "recent",   "annual",   "local",
    "general", "was",     "were",     "will",     "would",     "could",    "should",   "must",     "might",
    "has",     "had",     "and",      "but",      "or",        "with",     "without",  "from",     "into",
    "over",    "under",   "after",    "before",   "during",    "about",    "against",  "between",  "through",
    "within",  "along",   "across",   "behind",   "checked",   "filed",    "sent",     "received", "signed",
    "moved",   "opened",  "closed",   "started",  "finished",  "agreed",   "asked",    "answered", "built",
    "found",   "gave",    "kept",     "left",     "made",      "paid",     "new",      "old",      "large",
    "small",   "final",   "first",    "second",   "third",     "last",     "next",     "price",    "cost",
    "sale",    "stock",   "share",    "fund",     "loan",      "rate",     "tax",      "fee",      "patient",
    "doctor",  "nurse",   "clinic",   "record",   "visit",     "test",     "dose",     "care",     "health",
    "court",   "judge",   "claim",    "case",     "hearing",   "witness",  "evidence", "notice",   "term",
    "clause",  "bridge",  "road",     "pump",     "valve",     "motor",    "sensor",   "cable",    "panel",
    "frame",   "steel"};

std::string word(Rng& rng) { return std::string(kWords[rng.below(kWords.size())]); }

std::string sentence(Rng& rng) {
  std::string s = word(rng);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  // The count includes the capitalised word already in s, which is why the loop starts at 1. About
  // one later word in twelve is replaced by a number.
  const std::size_t n = rng.between(6, 16);
  for (std::size_t i = 1; i < n; ++i) {
    s += ' ';
    if (rng.below(12) == 0) {
      s += std::to_string(rng.between(2, 2030));
    } else {
      s += word(rng);
    }
  }
  return s + (rng.below(10) == 0 ? "?" : ".");
}

std::string paragraph(Rng& rng) {
  std::string p;
  const std::size_t n = rng.between(3, 7);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) p += ' ';
    p += sentence(rng);
  }
  return p;
}

// Stops at the first paragraph that reaches the target, so the text can run past bytes by part of
// a paragraph. A target of zero gives an empty list.
std::vector<std::string> paragraphs(Rng& rng, std::size_t bytes) {
  std::vector<std::string> out;
  std::size_t total = 0;
  while (total < bytes) {
    out.push_back(paragraph(rng));
    // The 2 stands for the blank line that the plain text and Markdown builders put after a
    // paragraph.
    total += out.back().size() + 2;
  }
  return out;
}

// Between 1 KiB and 40 KiB, most of them small (about 5 KiB on average).
std::size_t text_size(Rng& rng) {
  // This is 1024 times 40 to the power u squared. Squaring u pulls the sizes towards the low end:
  // u = 0.5 gives 40^0.25, about 2.51, so 2575 bytes, while u near 1 approaches 40960.
  const double u = rng.unit();
  return static_cast<std::size_t>(1024.0 * std::exp(u * u * std::log(40.0)));
}

std::string title(Rng& rng) {
  std::string t = word(rng) + " " + word(rng) + " " + word(rng);
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

// Covers element text only. Quotes pass through unchanged, so the result does not suit an
// attribute value that may contain them.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Lines of at most `width` characters, breaking between words.
std::vector<std::string> wrap(const std::vector<std::string>& paras, std::size_t width) {
  std::vector<std::string> lines;
  for (const auto& p : paras) {
    std::string line;
    std::size_t start = 0;
    while (start < p.size()) {
      std::size_t end = p.find(' ', start);
      if (end == std::string::npos) end = p.size();
      const std::string_view w(p.data() + start, end - start);
      // The 1 is the space that would join the word to the line. With width 10, "the" and "report"
      // fit exactly as 3 + 1 + 6, and "team" then starts a new line. A single word longer than
      // width is not split and gets a line to itself.
      if (!line.empty() && line.size() + 1 + w.size() > width) {
        lines.push_back(line);
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += w;
      start = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    // An empty line closes each paragraph. pdf_pages() filters these out again.
    lines.emplace_back();
  }
  return lines;
}

// Low byte first, whatever the host's byte order, as ZIP fields require. Bits above the low 16 are
// dropped.
void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream without its header and checksum, which
  // is the form a ZIP member holds. zlib_compress() is the counterpart that keeps them.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size for this stream's settings, so it has to follow
  // deflateInit2. With that much room a single deflate call with Z_FINISH can complete, and
  // anything but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Produces the zlib format, with header and checksum, that the FlateDecode filter in image_pdf()
// expects.
std::string zlib_compress(std::string_view data) {
  // size goes in as the buffer's capacity and comes back from compress2 as the length really used,
  // to which the buffer is then cut.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                6) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  out.resize(size);
  return out;
}

// A ZIP archive with fixed times, members deflated unless stored.
class Zip {
 public:
  void add(const std::string& name, std::string_view data, bool stored = false) {
    // The checksum covers the data before compression, for stored and deflated members alike.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string body = stored ? std::string(data) : raw_deflate(data);
    // The entry is recorded before anything is written for this member, so out_.size() is still
    // the offset at which its local header starts. finish() copies that offset into the central
    // directory. Method 0 means stored and 8 means deflated.
    entries_.push_back({name, crc, static_cast<std::uint32_t>(body.size()), static_cast<std::uint32_t>(data.size()),
                        static_cast<std::uint32_t>(out_.size()), stored ? 0U : 8U});
    put_u32(out_, 0x04034B50);
    header(entries_.back());
    out_ += name;
    out_ += body;
  }

  // Appends the central directory and the end record, then moves the buffer out. Call it once,
  // after the last add(), because the object no longer holds the archive afterwards.
  std::string finish() {
    const auto directory = static_cast<std::uint32_t>(out_.size());
    for (const auto& e : entries_) {
      put_u32(out_, 0x02014B50);
      // Version made by. header() follows with version needed, so the two 20s in a row are
      // separate fields.
      put_u16(out_, 20);
      header(e);
      put_u16(out_, 0);  // comment
      put_u16(out_, 0);  // disk
      put_u16(out_, 0);  // internal attributes
      put_u32(out_, 0);  // external attributes
      put_u32(out_, e.offset);
      out_ += e.name;
    }
    // Taken before the end record is appended, so it counts the directory entries alone.
    const auto size = static_cast<std::uint32_t>(out_.size()) - directory;
    put_u32(out_, 0x06054B50);
    put_u16(out_, 0);
    put_u16(out_, 0);
    // The entry count appears twice, for this disk and for the whole archive. The field has 16
    // bits, so an archive may have at most 65535 members.
    put_u16(out_, static_cast<unsigned>(entries_.size()));
    put_u16(out_, static_cast<unsigned>(entries_.size()));
    put_u32(out_, size);
    put_u32(out_, directory);
    put_u16(out_, 0);
    return std::move(out_);
  }

 private:
  struct Entry {
    std::string name;
    // compressed is the length of the body as written and size the length before compression. They
    // are equal for a stored member. offset counts from the start of the archive.
    std::uint32_t crc, compressed, size, offset;
    unsigned method;
  };
  // The fields local and central headers share, from "version needed".
  void header(const Entry& e) {
    // Writes 26 bytes. With the 4-byte signature that makes a 30-byte local header, and the name
    // must follow directly. In the central directory, more fields come between this block and the
    // name.
    put_u16(out_, 20);
    put_u16(out_, 0);
    put_u16(out_, e.method);
    put_u16(out_, 0);                              // 00:00
    // A DOS date keeps the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
    // the low five bits. Being constant, it keeps the clock out of the archive's bytes.
    put_u16(out_, (46U << 9) | (12U << 5) | 17U);  // 2026-12-17
    put_u32(out_, e.crc);
    put_u32(out_, e.compressed);
    put_u32(out_, e.size);
    put_u16(out_, static_cast<unsigned>(e.name.size()));
    // Length of the extra field, which is unused.
    put_u16(out_, 0);
  }

  std::string out_;
  std::vector<Entry> entries_;
};

constexpr std::string_view kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Each entry is id, type and target. The type is only the last part of the relationship URI and is
// joined to kRel with a slash. Nothing is escaped here, so callers pass plain names.
std::string rels(const std::vector<std::array<std::string, 3>>& entries) {
  std::string body;
  for (const auto& [id, type, target] : entries) {
    body += fmt::format(R"(<Relationship Id="{}" Type="{}/{}" Target="{}"/>)", id, kRel, type, target);
  }
  return fmt::format(
      R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
      kXml, body);
}

// main_part comes without a leading slash, since the template adds it. Parts without an override
// of their own fall back to the generic XML type.
std::string content_types(std::string_view main_part, std::string_view main_type) {
  return fmt::format(
      R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/{}" ContentType="application/vnd.openxmlformats-officedocument.{}+xml"/></Types>)",
      kXml, main_part, main_type);
}

std::string docx(Rng& rng) {
  std::string body;
  body += fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", xml_escape(title(rng)));
  for (const auto& p : paragraphs(rng, text_size(rng))) {
    // xml:space="preserve" tells readers to keep leading and trailing spaces in the run.
    body += fmt::format("<w:p><w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", xml_escape(p));
  }
  Zip zip;
  zip.add("[Content_Types].xml", content_types("word/document.xml", "wordprocessingml.document.main"));
  zip.add("_rels/.rels", rels({{"rId1", "officeDocument", "word/document.xml"}}));
  zip.add("word/document.xml",
          fmt::format("{}<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                      "xmlns:r=\"{}\"><w:body>{}<w:sectPr/></w:body></w:document>",
                      kXml, kRel, body));
  return zip.finish();
}

std::string column_name(std::size_t c) {
  std::string name;
  // Spreadsheet columns count in base 26 without a zero digit, hence the shift to 1-based and the
  // c - 1 in both places. Index 0 gives A and 25 gives Z. Index 26 becomes 27, yields A, leaves 1
  // and yields another A, so AA.
  for (++c; c > 0; c = (c - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
  return name;
}

std::string xlsx(Rng& rng) {
  const char* ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  std::vector<std::string> shared;
  std::string rows;
  const std::size_t n = rng.between(20, 300);
  for (std::size_t r = 0; r < n; ++r) {
    std::string cells;
    for (std::size_t c = 0; c < 4; ++c) {
      const std::string ref = column_name(c) + std::to_string(r + 1);
      // Row 0 is a header of single words. Below it the second column holds an amount written
      // inline as a number, and the other cells refer to the shared string table.
      if (r > 0 && c == 1) {
        cells += fmt::format(R"(<c r="{}"><v>{}.{:02}</v></c>)", ref, rng.below(100000), rng.below(100));
      } else {
        // The string is pushed first, so its index is size() - 1. Equal strings are not merged.
        // The header takes indexes 0 to 3, then A2 gets 4, B2 is a number, C2 gets 5 and D2 gets
        // 6.
        shared.push_back(r == 0 ? word(rng) : (c == 3 ? sentence(rng) : word(rng) + " " + word(rng)));
        cells += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, shared.size() - 1);
      }
    }
    rows += fmt::format(R"(<row r="{}">{}</row>)", r + 1, cells);
  }
  std::string strings;
  for (const auto& s : shared) strings += "<si><t>" + xml_escape(s) + "</t></si>";
  Zip zip;
  zip.add("[Content_Types].xml", content_types("xl/workbook.xml", "spreadsheetml.sheet.main"));
  zip.add("_rels/.rels", rels({{"rId1", "officeDocument", "xl/workbook.xml"}}));
  zip.add("xl/_rels/workbook.xml.rels",
          rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rIdS", "sharedStrings", "sharedStrings.xml"}}));
  zip.add("xl/workbook.xml",
          fmt::format(R"({}<workbook {} xmlns:r="{}"><workbookPr/><sheets><sheet name="{}" sheetId="1" r:id="rId1"/>)"
                      "</sheets></workbook>",
                      kXml, ns, kRel, word(rng)));
  zip.add("xl/sharedStrings.xml", fmt::format(R"({}<sst {} count="{}">{}</sst>)", kXml, ns, shared.size(), strings));
  zip.add("xl/worksheets/sheet1.xml",
          fmt::format("{}<worksheet {}><sheetData>{}</sheetData></worksheet>", kXml, ns, rows));
  return zip.finish();
}

std::string pptx(Rng& rng) {
  const std::string ns = fmt::format(
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:r=\"{}\"",
      kRel);
  Zip zip;
  zip.add("[Content_Types].xml", content_types("ppt/presentation.xml", "presentationml.presentation.main"));
  zip.add("_rels/.rels", rels({{"rId1", "officeDocument", "ppt/presentation.xml"}}));
  const std::size_t slides = rng.between(3, 25);
  std::vector<std::array<std::string, 3>> slide_rels;
  std::string ids;
  for (std::size_t i = 0; i < slides; ++i) {
    slide_rels.push_back({fmt::format("rId{}", i + 10), "slide", fmt::format("slides/slide{}.xml", i + 1)});
    // The r:id must match the relationship made on the line before. The first slide has id 256,
    // the lowest value PresentationML allows, and rId10, which leads to slides/slide1.xml.
    ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, i + 10);
  }
  zip.add("ppt/_rels/presentation.xml.rels", rels(slide_rels));
  zip.add("ppt/presentation.xml",
          fmt::format("{}<p:presentation {}><p:sldIdLst>{}</p:sldIdLst></p:presentation>", kXml, ns, ids));
  for (std::size_t i = 0; i < slides; ++i) {
    std::string body = fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", xml_escape(title(rng)));
    const std::size_t points = rng.between(2, 6);
    for (std::size_t k = 0; k < points; ++k) {
      body += fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", xml_escape(sentence(rng)));
    }
    zip.add(fmt::format("ppt/slides/slide{}.xml", i + 1),
            fmt::format("{}<p:sld {}><p:cSld><p:spTree><p:sp><p:txBody>{}</p:txBody></p:sp></p:spTree></p:cSld>"
                        "</p:sld>",
                        kXml, ns, body));
  }
  return zip.finish();
}

std::string odt(Rng& rng) {
  std::string body = fmt::format("<text:h>{}</text:h>", xml_escape(title(rng)));
  for (const auto& p : paragraphs(rng, text_size(rng))) body += "<text:p>" + xml_escape(p) + "</text:p>";
  Zip zip;
  // OpenDocument wants this member first and uncompressed, so that the type can be read at a fixed
  // place: after the 30-byte local header and the 8-byte name, at byte 38.
  zip.add("mimetype", "application/vnd.oasis.opendocument.text", true);
  zip.add("content.xml",
          fmt::format("{}<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\">"
                      "<office:body><office:text>{}</office:text></office:body></office:document-content>",
                      kXml, body));
  return zip.finish();
}

std::string epub(Rng& rng) {
  Zip zip;
  // As in odt(), the type has to be the first member and stored without compression.
  zip.add("mimetype", "application/epub+zip", true);
  zip.add("META-INF/container.xml",
          fmt::format("{}<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                      "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
                      "media-type=\"application/oebps-package+xml\"/></rootfiles></container>",
                      kXml));
  const std::size_t chapters = rng.between(2, 8);
  std::string manifest, spine;
  for (std::size_t i = 0; i < chapters; ++i) {
    manifest += fmt::format(R"(<item id="c{}" href="Text/ch{}.xhtml" media-type="application/xhtml+xml"/>)", i, i);
    // The spine sets the reading order through the manifest ids, so the chapters are read in the
    // order of their numbers.
    spine += fmt::format(R"(<itemref idref="c{}"/>)", i);
  }
  zip.add("OEBPS/content.opf",
          fmt::format("{}<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><manifest>{}</manifest>"
                      "<spine>{}</spine></package>",
                      kXml, manifest, spine));
  for (std::size_t i = 0; i < chapters; ++i) {
    const std::string t = title(rng);
    std::string body;
    // Half the usual size per chapter, because a book has 2 to 8 of them.
    for (const auto& p : paragraphs(rng, text_size(rng) / 2)) body += "<p>" + xml_escape(p) + "</p>";
    zip.add(fmt::format("OEBPS/Text/ch{}.xhtml", i),
            fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
                        "<head><title>{}</title></head><body><h1>{}</h1>{}</body></html>",
                        t, t, body));
  }
  return zip.finish();
}

std::string plain_text(Rng& rng) {
  std::string out = title(rng) + "\n\n";
  for (const auto& p : paragraphs(rng, text_size(rng))) out += p + "\n\n";
  return out;
}

std::string markdown(Rng& rng) {
  std::string out = "# " + title(rng) + "\n\n";
  for (const auto& p : paragraphs(rng, text_size(rng))) {
    // The heading and list draws happen for every paragraph, so a paragraph may get a heading, a
    // list, both or neither before it.
    if (rng.below(5) == 0) out += "## " + title(rng) + "\n\n";
    if (rng.below(6) == 0) {
      for (std::size_t i = 0; i < 3; ++i) out += "- " + sentence(rng) + "\n";
      out += "\n";
    }
    out += p + "\n\n";
  }
  return out;
}

std::string html(Rng& rng) {
  const std::string t = title(rng);
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + t + "</title></head><body>\n<h1>" +
                    t + "</h1>\n";
  for (const auto& p : paragraphs(rng, text_size(rng))) out += "<p>" + xml_escape(p) + "</p>\n";
  return out + "</body></html>\n";
}

// index goes into the Message-ID, which keeps it distinct between the messages of one corpus.
std::string mail(Rng& rng, std::size_t index) {
  std::string out = fmt::format(
      "From: {} <{}@example.com>\r\nTo: {} <{}@example.org>\r\nSubject: {}\r\n"
      "Date: Mon, {} Dec 2026 09:{:02}:00 +0000\r\nMessage-ID: <{}@bench.example>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      title(rng), word(rng), title(rng), word(rng), title(rng), rng.between(1, 28), rng.below(60), index);
  // Mail lines end in CRLF, in the body as in the headers. A paragraph stays on one long line.
  for (const auto& p : paragraphs(rng, text_size(rng) / 2)) out += p + "\r\n\r\n";
  return out;
}

std::string rtf(Rng& rng) {
  std::string out = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\\f0\\fs24 ";
  out += "{\\b " + title(rng) + "}\\par\n";
  // The text goes in unescaped, which holds because sentences contain no backslash or brace, the
  // characters RTF treats as markup.
  for (const auto& p : paragraphs(rng, text_size(rng))) out += p + "\\par\n";
  return out + "}";
}

std::string csv_rows(Rng& rng, std::size_t rows) {
  std::string out = "id,date,customer,city,amount,status,note\n";
  for (std::size_t r = 0; r < rows; ++r) {
    // No field needs quoting, because the words contain no commas, quotes or line breaks. Ids
    // restart at 1 on each call.
    out += fmt::format("{},2026-{:02}-{:02},{} {},{},{}.{:02},{},{} {} {}\n", r + 1, rng.between(1, 12),
                       rng.between(1, 28), word(rng), word(rng), word(rng), rng.below(10000), rng.below(100), word(rng),
                       word(rng), word(rng), word(rng));
  }
  return out;
}

std::vector<std::vector<std::string>> pdf_pages(Rng& rng, std::size_t pages, std::size_t lines_per_page,
                                                std::size_t width) {
  std::vector<std::vector<std::string>> out(pages);
  for (auto& page : out) {
    while (page.size() < lines_per_page) {
      for (auto& line : wrap({paragraph(rng)}, width)) {
        // Skips the blank lines from wrap() and drops whatever is left of a paragraph once the
        // page is full. Each page therefore has exactly lines_per_page lines and begins with a new
        // paragraph.
        if (page.size() < lines_per_page && !line.empty()) page.push_back(std::move(line));
      }
    }
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Kind {
  std::string_view ext;
  std::size_t weight;  // files in 10,000
};

// The weights add up to 10,000. write_mixed() sums them itself and walks the table in order, so
// reordering rows changes which kind a given draw selects.
constexpr std::array<Kind, 14> kMix = {{{"txt", 1700},
                                        {"md", 1200},
                                        {"html", 1000},
                                        {"docx", 1100},
                                        {"xlsx", 600},
                                        {"pptx", 600},
                                        {"odt", 600},
                                        {"eml", 1200},
                                        {"rtf", 700},
                                        {"epub", 300},
                                        {"pdf", 600},
                                        {"csv", 250},
                                        {"png", 100},
                                        {"zip", 50}}};

std::string mixed_file(Rng& rng, std::string_view ext, std::size_t index) {
  if (ext == "txt") return plain_text(rng);
  if (ext == "md") return markdown(rng);
  if (ext == "html") return html(rng);
  if (ext == "docx") return docx(rng);
  if (ext == "xlsx") return xlsx(rng);
  if (ext == "pptx") return pptx(rng);
  if (ext == "odt") return odt(rng);
  if (ext == "eml") return mail(rng, index);
  if (ext == "rtf") return rtf(rng);
  if (ext == "epub") return epub(rng);
  if (ext == "csv") return csv_rows(rng, rng.between(10, 400));
  // Cubing the draw favours short documents: 0.5 gives 49 * 0.125 = 6.125, so 7 pages.
  if (ext == "pdf") {
    // 1 to 50 pages, most of them short.
    const auto pages = 1 + static_cast<std::size_t>(49.0 * std::pow(rng.unit(), 3.0));
    return text_pdf(pdf_pages(rng, pages, 40, 90));
  }
  // Files no reader handles: bytes that are no known kind.
  std::string junk(rng.between(500, 20000), '\0');
  // png and zip names end up here with random bytes instead of real images or archives.
  for (auto& c : junk) c = static_cast<char>(rng.next() & 0xFF);
  // A fixed first byte that neither a PNG nor a ZIP signature starts with, so chance cannot
  // produce one.
  junk[0] = '\x01';
  return junk;
}

void write_mixed(const fs::path& dir, const CorpusSizes& sizes, Corpus& corpus) {
  std::size_t total_weight = 0;
  for (const auto& k : kMix) total_weight += k.weight;
  for (std::size_t i = 0; i < sizes.mixed_files; ++i) {
    // A generator per file means that raising mixed_files leaves the earlier files as they were.
    Rng rng = rng_for(sizes.seed, 1, i);
    std::size_t pick = rng.below(total_weight);
    std::string_view ext;
    for (const auto& k : kMix) {
      // Subtracting each weight in turn finds the band that pick falls into. A pick of 3000 loses
      // 1700 for txt and 1200 for md, and the remaining 100 is below html's 1000. pick starts
      // below the total, so a kind is always found.
      if (pick < k.weight) {
        ext = k.ext;
        break;
      }
      pick -= k.weight;
    }
    fs::path folder = dir / fmt::format("d{}", rng.below(10));
    const std::size_t depth = rng.below(4);
    for (std::size_t d = 0; d < depth; ++d) folder /= fmt::format("{}{}", kWords[rng.below(40)], rng.below(3));
    const std::string bytes = mixed_file(rng, ext, i);
    // The file number in the name keeps paths distinct even when the folder and both words repeat.
    write_file(folder / fmt::format("{}-{}-{:05}.{}", word(rng), word(rng), i, ext), bytes);
    ++corpus.files;
    corpus.bytes += bytes.size();
  }
}

// One scan page: the lines drawn by PDFium at 200 dpi, in grey.
GreyImage render_page(const std::string& pdf) {
  const extractor::pdfium::Api* api = extractor::bind_pdfium();
  if (api == nullptr) throw std::runtime_error("the PDFium library is missing beside the program");
  // PDFium is not thread-safe, so the lock is held from loading the document until everything is
  // closed again.
  std::lock_guard lock(extractor::pdfium_mutex());
  // PDFium reads from the caller's buffer for as long as the document is open, so pdf must stay
  // alive and unchanged until close_document.
  auto* document = api->load_mem_document64(pdf.data(), pdf.size(), nullptr);
  if (document == nullptr) throw std::runtime_error("PDFium cannot open the scan page");
  auto* page = api->load_page(document, 0);
  GreyImage image;
  // Page sizes are in points, 72 to the inch. A 612 by 792 page becomes 1700 by 2200 pixels.
  image.width = static_cast<int>(std::lround(api->get_page_width(page) * 200.0F / 72.0F));
  image.height = static_cast<int>(std::lround(api->get_page_height(page) * 200.0F / 72.0F));
  auto* bitmap = api->bitmap_create(image.width, image.height, 1);
  // The page is drawn over what the bitmap already holds, and a text PDF paints no background, so
  // the paper has to be filled in white first.
  api->bitmap_fill_rect(bitmap, 0, 0, image.width, image.height, 0xFFFFFFFFUL);
  api->render_page_bitmap(bitmap, page, 0, 0, image.width, image.height, 0, 0);
  const auto* pixels = static_cast<const std::uint8_t*>(api->bitmap_get_buffer(bitmap));
  const int stride = api->bitmap_get_stride(bitmap);
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Rows are stride bytes apart, which may be more than width * 4, while the output is packed
      // without gaps. The four bytes of a pixel are blue, green, red and one that is not used
      // here.
      const std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)] =
          static_cast<char>((p[2] * 299U + p[1] * 587U + p[0] * 114U) / 1000U);
    }
  }
  // The page is closed before the document it belongs to, and the pixels have been copied out
  // before the bitmap goes.
  api->bitmap_destroy(bitmap);
  api->close_page(page);
  api->close_document(document);
  return image;
}

// The generator is taken by value, so the caller's copy does not advance.
void write_big_random(const fs::path& path, std::uint64_t bytes, Rng rng) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  // A block holds 1,048,576 words of 8 bytes, or 8 MiB. It is refilled in full each time, even if
  // only part of it is written: 20 MiB goes out as 8, 8 and 4.
  std::vector<std::uint64_t> block(1 << 20);
  for (std::uint64_t left = bytes; left > 0;) {
    for (auto& v : block) v = rng.next();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, f) != n) throw std::runtime_error("cannot write " + path.string());
    left -= n;
  }
  std::fclose(f);
}

void write_big_csv(const fs::path& path, std::uint64_t bytes, Rng rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  while (written < bytes) {
    // Whole batches of 5000 rows are written, each with its own header line and ids from 1. The
    // file therefore ends up at least bytes long, and usually somewhat longer.
    const std::string rows = csv_rows(rng, 5000);
    out.write(rows.data(), static_cast<std::streamsize>(rows.size()));
    written += rows.size();
  }
  // A failed write leaves the stream in an error state, so one check after the loop covers the
  // earlier writes too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The file of numbered objects (object 1 the catalog) with its
// cross-reference table.
std::string pdf_file(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 0; n < objects.size(); ++n) {
    // The offset must be taken before the object is appended, because the cross-reference table
    // gives the position of its first byte. Object 1 starts at 9, right after the 9-byte header
    // line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", n + 1, objects[n]);
  }
  const std::size_t table = pdf.size();
  // Entry 0 is the required head of the free list, which is why the counts here and in the trailer
  // are one more than the number of objects.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Table entries have a fixed length of 20 bytes, including the space before the newline, so that
  // readers can jump straight to one. Do not trim that space.
  for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  return pdf + fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, table);
}

}  // namespace

// Lines are placed between parentheses as they are, so they must not contain parentheses or
// backslashes. Nothing is wrapped or clipped either: the caller picks a line length and count that
// fit the page.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages, int font_size, int leading) {
  // Objects: 1 catalog, 2 page tree, 3 font, then each page and its content.
  std::vector<std::string> objects(3);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  std::string kids;
  for (const auto& lines : pages) {
    std::string content = fmt::format("BT /F1 {} Tf 54 740 Td {} TL", font_size, leading);
    // Tj shows the line and T* moves down by the leading set with TL.
    for (const auto& line : lines) content += fmt::format(" ({}) Tj T*", line);
    content += " ET";
    // Object numbers are one more than their index in the vector, so this must run before the
    // pushes. For the first page size() is 3, which makes the page object 4 and its content object
    // 5.
    kids += fmt::format("{} 0 R ", objects.size() + 1);
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                    objects.size() + 2));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  // Slot 1 was reserved at the start and is filled last, since the list of kids is known only
  // after the loop.
  objects[1] = fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", pages.size(), kids);
  return pdf_file(objects);
}

// The images are borrowed for the length of the call. The pointers must not be null, and pixels
// must hold one byte for each of the width * height pixels.
std::string image_pdf(const std::vector<const GreyImage*>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Every page takes three objects after the first two: the page, its content and its image. The
    // second page gets 6, 7 and 8. The pushes below must keep that order.
    const std::size_t page_id = 3 + 3 * i;
    // An image fills a unit square, and cm scales it to 612 by 792 points. The picture is
    // stretched over the whole page whatever its pixel size.
    const std::string ops = "q 612 0 0 792 0 0 cm /Im0 Do Q";
    const std::string data = zlib_compress(pages[i]->pixels);
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 {} 0 R >> >> "
                    "/Contents {} 0 R >>",
                    page_id + 2, page_id + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", ops.size(), ops));
    objects.push_back(
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Filter /FlateDecode /Length {} >>\nstream\n{}\nendstream",
                    pages[i]->width, pages[i]->height, data.size(), data));
    kids += fmt::format("{} 0 R ", page_id);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return pdf_file(objects);
}

GreyImage read_pgm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  GreyImage image;
  // Starts at 0 so that a header that stops parsing part way fails the check for 255 below.
  int max = 0;
  in >> magic >> image.width >> image.height >> max;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would eat
  // pixels whose values look like whitespace.
  in.get();
  if (magic != "P5" || max != 255 || image.width <= 0 || image.height <= 0) {
    throw std::runtime_error("not a grey PGM: " + path.string());
  }
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  in.read(image.pixels.data(), static_cast<std::streamsize>(image.pixels.size()));
  if (!in) throw std::runtime_error("short PGM: " + path.string());
  return image;
}

Corpus write_corpus(const fs::path& root, const CorpusSizes& sizes) {
  // Whatever was under root is deleted first, so root must be a directory kept for the corpus
  // alone.
  fs::remove_all(root);
  Corpus corpus;
  corpus.root = root;
  corpus.mixed = root / "mixed";
  corpus.pdf = root / "pdf";
  corpus.scan = root / "scan";
  corpus.memory = root / "memory";
  corpus.hash_file = root / "hash" / "random.bin";

  write_mixed(corpus.mixed, sizes, corpus);

  for (std::size_t book = 0, done = 0; done < sizes.pdf_pages; ++book) {
    Rng rng = rng_for(sizes.seed, 2, book);
    // The last book takes what remains: 250 pages at 100 per book give 100, 100 and 50.
    // pdf_pages_per_book must be at least 1, or done would never advance.
    const std::size_t pages = std::min(sizes.pdf_pages_per_book, sizes.pdf_pages - done);
    const std::string pdf = text_pdf(pdf_pages(rng, pages, 40, 90));
    write_file(corpus.pdf / fmt::format("book-{:03}.pdf", book), pdf);
    done += pages;
    ++corpus.files;
    corpus.bytes += pdf.size();
  }

  std::vector<GreyImage> images;
  for (std::size_t i = 0; i < sizes.scan_pages; ++i) {
    Rng rng = rng_for(sizes.seed, 3, i);
    // At a leading of 22 the 28 lines run from 740 down to 740 - 27 * 22 = 146 points, so they
    // stay on the page.
    auto page = pdf_pages(rng, 1, 28, 70);
    std::string text;
    for (const auto& line : page[0]) text += line + "\n";
    // Larger type than the text PDFs, as on a printed letter.
    images.push_back(render_page(text_pdf(page, 12, 22)));
    const fs::path pgm = corpus.scan / fmt::format("page-{:03}.pgm", i + 1);
    write_file(pgm, fmt::format("P5\n{} {}\n255\n", images.back().width, images.back().height) + images.back().pixels);
    // scan_images and scan_texts grow together, so an index in one gives the matching page image
    // or its expected text in the other.
    corpus.scan_images.push_back(pgm);
    corpus.scan_texts.push_back(std::move(text));
    ++corpus.files;
    corpus.bytes += fs::file_size(pgm);
  }
  std::vector<const GreyImage*> all;
  // The pointers are collected only now, because push_back in the loop above may move the images
  // to new storage.
  for (const auto& image : images) all.push_back(&image);
  corpus.scan_pdf = corpus.scan / "scans.pdf";
  const std::string scans = image_pdf(all);
  write_file(corpus.scan_pdf, scans);
  ++corpus.files;
  corpus.bytes += scans.size();

  {
    Rng rng = rng_for(sizes.seed, 4, 0);
    // rng is passed by value, so the PDF below starts from the same state however large the CSV
    // is.
    write_big_csv(corpus.memory / "ledger.csv", sizes.csv_bytes, rng);
    const std::string pdf = text_pdf(pdf_pages(rng, sizes.memory_pdf_pages, 40, 90));
    write_file(corpus.memory / "annual-report.pdf", pdf);
    corpus.files += 2;
    // The CSV's size is read from disk because it can exceed csv_bytes, while the random file
    // below has exactly hash_bytes.
    corpus.bytes += fs::file_size(corpus.memory / "ledger.csv") + pdf.size();
  }
  write_big_random(corpus.hash_file, sizes.hash_bytes, rng_for(sizes.seed, 5, 0));
  ++corpus.files;
  corpus.bytes += sizes.hash_bytes;
  return corpus;
}

// Covers the relative paths and contents of regular files. Empty directories, times and
// permissions do not count.
std::string tree_digest(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no set order, so without sorting equal trees could give different
  // digests.
  std::sort(files.begin(), files.end());
  Blake3Hasher hasher;
  std::vector<char> block(1 << 20);
  for (const auto& file : files) {
    // The relative path lets the same tree give the same digest under another root.
    hasher.update(fs::relative(file, root).string());
    // A path cannot contain a zero byte, so this marks where the name ends. The explicit length is
    // needed, since a view made from the literal alone would be empty.
    hasher.update(std::string_view("\0", 1));
    std::ifstream in(file, std::ios::binary);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last read usually comes up short and ends the loop, but gcount() still tells how many
      // bytes arrived. A 1.5 MiB file is hashed as 1 MiB and then 0.5 MiB.
      hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    hasher.update(std::string_view("\0", 1));
  }
  return hasher.hex_digest();
}

}  // namespace kestro::bench
