#!/usr/bin/python3
"""Writes the fixtures of the PDF text readers into OUT_DIR/pdf-text:

  make_pdf_fixtures.py OUT_DIR

  two-pages.pdf        Helvetica with WinAnsi, two pages; the second shows a TJ
                       array whose offsets split and join words
  locked.pdf           the same, encrypted with the user password "secret" (qpdf)
  owner-only.pdf       the same, encrypted with an owner password only (qpdf)
  contract.pdf         Helvetica, two pages; the second ends the contract after
                       a notice period (the question pipeline's end-to-end test)
  four-pages.pdf       Helvetica, four short pages of one insurance policy, one
                       passage together; only page 3 speaks of water damage
  truetype.pdf         a TrueType font whose encoding has Differences
  type0.pdf            a Type0 font, Identity-H, with a ToUnicode map (ranges,
                       arrays, a surrogate pair, several characters for one code)
  cmap-no-slash.pdf    the same kind of font, its map's CMapName without a slash
  ligature.pdf         the ligature U+FB01 through a ToUnicode map ("file")
  private-use.pdf      300 private-use characters through a ToUnicode map
  form.pdf             text on the page and inside a form XObject
  self-form.pdf        a form XObject that draws itself
  page-loop.pdf        a page tree whose Pages node lists itself as a kid
  broken-page.pdf      page 1 holds 25 ASCII letters; page 2 is missing
  bad-stream.pdf       page 1 readable; page 2's content cannot be decoded
  cap-accent.pdf       a first page whose eleventh byte is inside an "é"
  scan.pdf             one page holding only an image
  all-broken.pdf       two pages, neither of which exists

Each file is written by hand with a correct cross-reference table. Needs qpdf.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_writer import Pdf, literal  # noqa: E402

out = os.path.join(sys.argv[1], "pdf-text")
os.makedirs(out, exist_ok=True)


def line_ops(lines, font="/F1", size=12):
    """Text lines one under the other, each shown with one Tj."""
    ops = ["BT %s %d Tf 72 720 Td %d TL" % (font, size, size * 3 // 2)]
    for i, line in enumerate(lines):
        if i:
            ops.append("T*")
        ops.append(line if line.endswith(("Tj", "TJ")) else literal(line) + " Tj")
    ops.append("ET")
    return "\n".join(ops).encode("latin-1")


def document(name, pages, fonts, xobjects=b"", kids_override=None, count_override=None):
    """pages: content bytes per page (None: a kid that does not exist)."""
    pdf = Pdf()
    pages_id = pdf.reserve()
    font_ids = {key: pdf.add(body) if isinstance(body, bytes) else body(pdf) for key, body in fonts.items()}
    font_dict = b" ".join(b"/%s %d 0 R" % (k.encode(), v) for k, v in font_ids.items())
    xobj = xobjects(pdf, font_dict) if callable(xobjects) else b""
    kids = []
    for content in pages:
        if content is None:
            kids.append(pdf.reserve())  # never written: a dangling reference
            continue
        c = pdf.stream(content) if isinstance(content, bytes) else content(pdf)
        kids.append(pdf.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            b"/Resources << /Font << %s >>%s >> /Contents %d 0 R >>"
                            % (pages_id, font_dict, xobj, c)))
    kid_refs = kids_override(pages_id, kids) if kids_override else kids
    pdf.put(pages_id, b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kid_refs) +
            b"] /Count %d >>" % (count_override if count_override is not None else len(kid_refs)))
    catalog = pdf.add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    pdf.write(os.path.join(out, name), catalog)


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"

# ---------------------------------------------------------------- Helvetica, two pages
PAGE_ONE = ["Quarterly report 2026", "Revenue grew by 12 percent in the third quarter.",
            "Caf\xe9 costs were flat."]
PAGE_TWO = ["Page two",
            "[(The team will tr) 20 (avel to the coast) -300 (in August.)] TJ"]
document("two-pages.pdf", [line_ops(PAGE_ONE), line_ops(PAGE_TWO)], {"F1": HELVETICA})
# Page one fills a passage of its own (about 2,000 bytes), so the second
# page's sentence starts the next one.
CONTRACT_ONE = ["Consulting agreement"] + [
    ("Clause %02d: the consultant reports to the client on the state of the work." % i).ljust(78, ".")
    for i in range(1, 26)]
document("contract.pdf",
         [line_ops(CONTRACT_ONE, size=9),
          line_ops(["Either party may end this contract by giving a notice period of ninety days."])],
         {"F1": HELVETICA})
# Short pages: the whole text is one passage that starts on page 1.
document("four-pages.pdf",
         [line_ops(["Home insurance policy", "The policy covers the house at 4 Elm Street."]),
          line_ops(["Contents cover", "Furniture and electronics are covered up to 40000 euros."]),
          line_ops(["Water damage", "The excess for water damage is 250 euros per claim."]),
          line_ops(["Renewal", "The policy renews every year on the first of March."])],
         {"F1": HELVETICA})
plain = os.path.join(out, "two-pages.pdf")
subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", plain,
                os.path.join(out, "locked.pdf")], check=True)
subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--", plain,
                os.path.join(out, "owner-only.pdf")], check=True)

# ---------------------------------------------------------------- TrueType with Differences
TRUETYPE = (b"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FirstChar 32 /LastChar 255 "
            b"/Widths [" + b" ".join([b"556"] * 224) + b"] "
            b"/Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding "
            b"/Differences [128 /Euro /germandbls /eacute /uni0161 /Scaron /zcaron] >> >>")
document("truetype.pdf", [line_ops([
    "Stra\x81e costs \x80 12",
    "Caf\x82 and \x83ibenik with \x84koda and \x85ir",
])], {"F1": TRUETYPE})


# ---------------------------------------------------------------- Type0 fonts with ToUnicode maps
def to_unicode_map(body, cmap_name=b"/Adobe-Identity-UCS"):
    return (b"/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            b"/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            b"/CMapName " + cmap_name + b" def\n/CMapType 2 def\n"
            b"1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n" + body +
            b"\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend")


def type0_font(cmap, compress=True):
    def make(pdf):
        tu = pdf.stream(cmap, compress=compress)
        desc = pdf.add(b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Arial "
                       b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                       b"/DW 600 /CIDToGIDMap /Identity >>")
        return pdf.add(b"<< /Type /Font /Subtype /Type0 /BaseFont /Arial /Encoding /Identity-H "
                       b"/DescendantFonts [%d 0 R] /ToUnicode %d 0 R >>" % (desc, tu))
    return make


def glyphs(codes):
    return "<" + "".join("%04X" % c for c in codes) + "> Tj"


# Codes: 0x0003 space; 0x0010.. letters a-z by bfrange; 0x0040 "Th" (two
# characters); 0x0041 U+1F600 (a surrogate pair); 0x0050..0x0052 an array range.
TYPE0_MAP = b"""3 beginbfchar
<0003> <0020>
<0040> <00540068>
<0041> <D83DDE00>
endbfchar
2 beginbfrange
<0010> <0029> <0061>
<0050> <0052> [<0043> <0044> <0045>]
endbfrange"""


def word_codes(text):
    codes = []
    i = 0
    while i < len(text):
        if text.startswith("Th", i):
            codes.append(0x40); i += 2; continue
        ch = text[i]
        if ch == " ":
            codes.append(0x03)
        elif ch == "\U0001F600":
            codes.append(0x41)
        elif ch in "CDE":
            codes.append(0x50 + "CDE".index(ch))
        else:
            codes.append(0x10 + ord(ch) - ord("a"))
        i += 1
    return codes


TYPE0_LINES = ["Thanks for the maps", "smile \U0001F600 and CDE codes"]
document("type0.pdf", [line_ops([glyphs(word_codes(l)) for l in TYPE0_LINES])],
         {"F1": type0_font(to_unicode_map(TYPE0_MAP))})
NO_SLASH_LINES = ["Thanks without a slash", "the map still reads"]
document("cmap-no-slash.pdf", [line_ops([glyphs(word_codes(l)) for l in NO_SLASH_LINES])],
         {"F1": type0_font(to_unicode_map(TYPE0_MAP, b"Adobe-Identity-UCS"))})

LIGATURE_MAP = b"""3 beginbfchar
<0001> <FB01>
<0002> <006C>
<0003> <0065>
endbfchar"""
document("ligature.pdf", [line_ops([glyphs([1, 2, 3])])],
         {"F1": type0_font(to_unicode_map(LIGATURE_MAP))})

PRIVATE_MAP = b"""2 beginbfrange
<0001> <00FF> <E001>
<0100> <012C> <E100>
endbfrange"""
document("private-use.pdf",
         [line_ops([glyphs(range(1 + 20 * i, 21 + 20 * i)) for i in range(15)])],
         {"F1": type0_font(to_unicode_map(PRIVATE_MAP))})


# ---------------------------------------------------------------- forms
def form_resources(name, text, draws_self):
    def make(pdf, font_dict):
        n = pdf.reserve()
        content = line_ops([text]).replace(b"72 720 Td", b"72 300 Td")
        if draws_self:
            content += b"\n/" + name + b" Do"
        data = content
        pdf.put(n, b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << %s >> "
                b"/XObject << /%s %d 0 R >> >> /Length %d >>\nstream\n"
                % (font_dict, name, n, len(data)) + data + b"\nendstream")
        return b" /XObject << /%s %d 0 R >>" % (name, n)
    return make


document("form.pdf", [line_ops(["Text before the form"]) + b"\nq /Fm1 Do Q"],
         {"F1": HELVETICA}, xobjects=form_resources(b"Fm1", "Text inside the form", False))
document("self-form.pdf", [line_ops(["A page with a looping form"]) + b"\n/Fm1 Do"],
         {"F1": HELVETICA}, xobjects=form_resources(b"Fm1", "The form draws itself", True))

# ---------------------------------------------------------------- damaged structures
document("page-loop.pdf", [line_ops(["A page tree that loops"])], {"F1": HELVETICA},
         kids_override=lambda pages_id, kids: kids + [pages_id], count_override=2)
document("broken-page.pdf", [line_ops(["abcdefghijklmnopqrstuvwxy"]), None], {"F1": HELVETICA})
document("all-broken.pdf", [None, None], {"F1": HELVETICA})


def undecodable(pdf):
    data = b"x\x9c this is not deflate data at all"
    return pdf.add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")


document("bad-stream.pdf", [line_ops(["The first page reads well"]), undecodable], {"F1": HELVETICA})
document("cap-accent.pdf", [line_ops(["aaaaaaaaa\xe9 and more"])], {"F1": HELVETICA})


# ---------------------------------------------------------------- an image-only page
def image_page(pdf):
    pixels = bytes((x * 4 + y) & 0xFF for y in range(64) for x in range(64))
    img = pdf.add(b"<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
                  b"/BitsPerComponent 8 /Length %d >>\nstream\n" % len(pixels) + pixels + b"\nendstream")
    data = b"q 400 0 0 400 100 200 cm /Im%d Do Q" % img
    return pdf.add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")


def scan(pdf_name):
    pdf = Pdf()
    pages_id = pdf.reserve()
    page_n = pdf.reserve()
    c = image_page(pdf)
    img = int(pdf.objs[c].split(b"/Im")[1].split(b" ")[0])
    pdf.put(page_n, b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
            b"/Resources << /XObject << /Im%d %d 0 R >> >> /Contents %d 0 R >>" % (pages_id, img, img, c))
    pdf.put(pages_id, b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page_n)
    pdf.write(os.path.join(out, pdf_name), pdf.add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id))


scan("scan.pdf")
