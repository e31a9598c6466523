#!/usr/bin/python3
"""Writes the fixtures of the office, OpenDocument and EPUB readers into the
folder given:

  make_office_fixtures.py [--seeds] OUT_DIR

With --seeds only the small files are written, side by side in OUT_DIR, as
seed inputs for the fuzz targets (the hostile ones are left out).
Every package holds exactly what the tests assert about it. Needs Debian's
python3 with python3-xlwt (BIFF8 workbooks).
"""
import ctypes
import ctypes.util
import os
import shutil
import struct
import sys
import zipfile
import zlib

import xlwt

args = sys.argv[1:]
seeds = args[:1] == ["--seeds"]
if seeds:
    args = args[1:]
out = args[0]


def path(*parts):
    if seeds:
        parts = ["-".join(os.path.join(*parts).split(os.sep))]
    p = os.path.join(out, *parts)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    return p


def package(name, members, stored_first=None):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        if stored_first:
            z.writestr(zipfile.ZipInfo(stored_first[0]), stored_first[1], zipfile.ZIP_STORED)
        for member, data in members.items():
            z.writestr(member, data)


XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"


def rels(*entries):
    body = "".join('<Relationship Id="%s" Type="%s/%s" Target="%s"/>' % e for e in entries)
    return XML + '<Relationships xmlns="%s">%s</Relationships>' % (PKG_REL, body)


def content_types(main_part, main_type):
    return (XML + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/%s" ContentType="application/vnd.openxmlformats-officedocument.%s+xml"/>'
            '</Types>' % (main_part, main_type))


# ---------------------------------------------------------------- DOCX
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="%s"' % REL


def docx(name, body, main="word/document.xml"):
    package(name, {
        "[Content_Types].xml": content_types(main, "wordprocessingml.document.main"),
        "_rels/.rels": rels(("rId1", REL, "officeDocument", main)),
        main: XML + "<w:document %s><w:body>%s<w:sectPr/></w:body></w:document>" % (W, body),
    })


def para(text):
    return "<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % text


def cell(text):
    return "<w:tc><w:tcPr/>%s</w:tc>" % para(text)


docx("docx/hello-table.docx",
     para("Hello") + "<w:tbl><w:tblPr/><w:tblGrid/>"
     "<w:tr>" + cell("a") + cell("b") + "</w:tr><w:tr>" + cell("c") + cell("d") + "</w:tr></w:tbl>")
docx("docx/hyperlink-only.docx",
     '<w:p><w:hyperlink r:id="rId9"><w:r><w:t>only in a link</w:t></w:r></w:hyperlink></w:p>')
# Runs and what they hold; pieces that add nothing sit around them. The main
# part is not at its usual name: the package relationships find it.
docx("docx/pieces.docx",
     '<w:p><w:r><w:t xml:space="preserve">Run one, </w:t><w:tab/><w:t>two</w:t><w:br/></w:r>'
     '<w:ins><w:r><w:t>inserted</w:t></w:r></w:ins><w:del><w:r><w:delText>deleted</w:delText></w:r></w:del>'
     '<w:fldSimple w:instr="PAGE"><w:r><w:t>7</w:t></w:r></w:fldSimple>'
     '<w:r><w:t>&amp; three &#x263A;</w:t></w:r></w:p>'
     '<w:sdt><w:sdtContent>' + para("in a structured tag") + '</w:sdtContent></w:sdt>'
     '<w:tbl><w:tr><w:tc>' + para("outer")
     + '<w:tbl><w:tr>' + cell("nested") + '</w:tr></w:tbl></w:tc></w:tr></w:tbl>'
     '<w:p/>' + para("last"), main="word/main-part.xml")

# ---------------------------------------------------------------- XLSX
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s"' % REL


def xlsx(name, sheets, shared=(), styles=None, date1904=False, extra=None):
    """sheets: list of (name, sheetData xml or None for a sheet whose part is missing)."""
    wb_rels = [("rId%d" % (i + 1), REL, "worksheet", "worksheets/sheet%d.xml" % (i + 1))
               for i in range(len(sheets))]
    wb_rels.append(("rIdS", REL, "sharedStrings", "sharedStrings.xml"))
    wb_rels.append(("rIdT", REL, "styles", "styles.xml"))
    members = {
        "[Content_Types].xml": content_types("xl/workbook.xml", "spreadsheetml.sheet.main"),
        "_rels/.rels": rels(("rId1", REL, "officeDocument", "xl/workbook.xml")),
        "xl/_rels/workbook.xml.rels": rels(*wb_rels),
        "xl/workbook.xml": XML + "<workbook %s>%s<sheets>%s</sheets></workbook>" % (
            S, '<workbookPr date1904="1"/>' if date1904 else "<workbookPr/>",
            "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (n, i + 1, i + 1)
                    for i, (n, _) in enumerate(sheets))),
        "xl/sharedStrings.xml": XML + '<sst %s count="%d">%s</sst>' % (
            S, len(shared), "".join("<si>%s</si>" % s for s in shared)),
        "xl/styles.xml": XML + "<styleSheet %s>%s</styleSheet>" % (
            S, styles or '<cellXfs count="1"><xf numFmtId="0"/></cellXfs>'),
    }
    for i, (_, data) in enumerate(sheets):
        if data is not None:
            members["xl/worksheets/sheet%d.xml" % (i + 1)] = (
                XML + "<worksheet %s>%s</worksheet>" % (S, data))
    members.update(extra or {})
    package(name, members)


xlsx("xlsx/q1-empty.xlsx", [
    ("Q1", '<dimension ref="A1:B3"/><sheetData>'
           '<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2.5</v></c></row>'
           '<row r="2"><c r="A2" s="0"/><c r="B2" s="0"/></row>'
           '<row r="3"><c r="A3" t="s"><v>0</v></c></row></sheetData>'),
    ("Empty", "<sheetData/>")], shared=["<t>x</t>"])

STYLES = ('<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm"/>'
          '<numFmt numFmtId="165" formatCode="[h]:mm"/>'
          '<numFmt numFmtId="166" formatCode="&quot;day&quot;\\ 0.00"/></numFmts>'
          '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>'
          '<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/>'
          '<xf numFmtId="165"/><xf numFmtId="166"/></cellXfs>')
KINDS = ('<sheetData><row r="1">'
         '<c r="A1"><v>3.0</v></c><c r="B1"><v>0.1</v></c><c r="C1" t="b"><v>1</v></c>'
         '<c r="D1" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="E1" s="1"><v>45000</v></c></row>'
         '<row r="2"><c r="A2" t="inlineStr"><is><r><t>inline </t></r><r><t>rich</t></r>'
         '<rPh><t>phonetic</t></rPh></is></c>'
         '<c r="B2" t="str"><f>"for"&amp;"mula"</f><v>formula</v></c>'
         '<c r="C2" s="2"><v>45000.5</v></c><c r="D2" s="3"><v>1.25</v></c><c r="E2" s="4"><v>2</v></c>'
         '</row><row r="3"><c r="A3" t="e"><v>#N/A</v></c><c r="B3" t="b"><v>0</v></c>'
         '<c r="C3" t="s"><v>0</v></c><c r="D3"><v>-7</v></c></row></sheetData>')
xlsx("xlsx/kinds.xlsx", [("Kinds", KINDS)], shared=["<r><t>sha</t></r><r><t>red</t></r>"], styles=STYLES)
xlsx("xlsx/dates-1904.xlsx", [("D", '<sheetData><row r="1"><c r="A1" s="1"><v>1</v></c></row></sheetData>')],
     styles=STYLES, date1904=True)
# A sheet whose part is missing is passed over; cells without coordinates
# follow their neighbours; blank rows go, inner empty cells keep their tabs.
xlsx("xlsx/gaps.xlsx", [
    ("Gone", None),
    ("Gaps", '<sheetData><row r="2"><c r="B2" t="inlineStr"><is><t>b</t></is></c><c><v>5</v></c></row>'
             '<row r="4"><c r="D4" t="inlineStr"><is><t>   </t></is></c></row>'
             '<row><c r="B5"><v>1</v></c><c r="D5"><v>2</v></c></row></sheetData>')])
xlsx("xlsx/no-cells.xlsx", [("A", "<sheetData/>"), ("B", '<sheetData><row r="1"><c r="A1" s="0"/></row></sheetData>')])
if not seeds:
    xlsx("hostile/dimension.xlsx", [
        ("Wide", '<dimension ref="A1:XFD1048576"/><sheetData>'
                 '<row r="1"><c r="A1"><v>1</v></c></row>'
                 '<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData>')])

# ---------------------------------------------------------------- XLS (BIFF8)
book = xlwt.Workbook()
q1 = book.add_sheet("Q1")
q1.write(0, 0, 1)
q1.write(0, 1, 2.5)
q1.write(2, 0, "x")
book.add_sheet("Empty")
book.save(path("xls/q1-empty.xls"))
shutil.copyfile(path("xls/q1-empty.xls"), path("xls/q1-empty-renamed.xlsx"))
dates = xlwt.Workbook()
sheet = dates.add_sheet("Dates")
sheet.write(0, 0, 45000, xlwt.easyxf(num_format_str="YYYY-MM-DD"))
sheet.write(0, 1, 45000.5, xlwt.easyxf(num_format_str="YYYY-MM-DD hh:mm:ss"))
sheet.write(0, 2, "text")
dates.save(path("xls/dates.xls"))
with open(path("xls/data.xls"), "w") as f:
    f.write("name,amount\nTea,2\nCoffee,3\n")

# ---------------------------------------------------------------- PPTX
P = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
     'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="%s"' % REL)


def slide(*paragraphs):
    body = "".join("<a:p>%s</a:p>" % p for p in paragraphs)
    return (XML + "<p:sld %s><p:cSld><p:spTree><p:sp><p:txBody>%s</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"
            % (P, body))


def run(text):
    return "<a:r><a:t>%s</a:t></a:r>" % text


def pptx(name, slides, listed=None, slide_rels=None, extra=None):
    """slides: {part name: xml}; listed: the part names in presentation order
    (None: no ppt/presentation.xml)."""
    members = {"[Content_Types].xml": content_types("ppt/presentation.xml", "presentationml.presentation.main")}
    if listed is not None:
        members["ppt/_rels/presentation.xml.rels"] = rels(*[
            ("rId%d" % (i + 10), REL, "slide", part[len("ppt/"):]) for i, part in enumerate(listed)])
        members["ppt/presentation.xml"] = XML + "<p:presentation %s><p:sldIdLst>%s</p:sldIdLst></p:presentation>" % (
            P, "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i + 10) for i in range(len(listed))))
    members.update(slides)
    members.update(slide_rels or {})
    members.update(extra or {})
    package(name, members)


pptx("pptx/listed-order.pptx",
     {"ppt/slides/slide1.xml": slide(run("First by name")),
      "ppt/slides/slide3.xml": slide(run("Third by name"))},
     listed=["ppt/slides/slide3.xml", "ppt/slides/slide1.xml"])
pptx("pptx/numbered.pptx",
     {"ppt/slides/slide10.xml": slide(run("Slide ten")),
      "ppt/slides/slide2.xml": slide(run("Slide two")),
      "ppt/slides/slideLayout1.xml": slide(run("not a slide"))})
pptx("pptx/notes.pptx",
     {"ppt/slides/slide1.xml": slide(run("Title"), run("line one") + "<a:br/>" + run("line two"),
                                     '<a:fld id="{1}" type="slidenum"><a:t>1</a:t></a:fld>' + run("Page")),
      "ppt/slides/slide2.xml": slide(run("   ")),
      "ppt/slides/slide3.xml": slide(run("Closing")),
      "ppt/notesSlides/notesSlide1.xml": slide(run("Speaker notes"))},
     listed=["ppt/slides/slide1.xml", "ppt/slides/missing.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"],
     slide_rels={"ppt/slides/_rels/slide1.xml.rels": rels(
         ("rId1", REL, "slideLayout", "../slideLayouts/slideLayout1.xml"),
         ("rId2", REL, "notesSlide", "../notesSlides/notesSlide1.xml"))})

# ---------------------------------------------------------------- OpenDocument
ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:dc="http://purl.org/dc/elements/1.1/"')


def odf(name, mimetype, body, content=None):
    xml = content if content is not None else (
        XML + '<office:document-content %s office:version="1.3"><office:body>%s</office:body>'
        "</office:document-content>" % (ODF_NS, body))
    package(name, {"content.xml": xml}, stored_first=("mimetype", mimetype))


ODT = "application/vnd.oasis.opendocument.text"
ODP = "application/vnd.oasis.opendocument.presentation"
ODS = "application/vnd.oasis.opendocument.spreadsheet"
odf("odt/spaces.odt", ODT,
    "<office:text><text:tracked-changes><text:changed-region text:id='c1'><text:deletion>"
    "<text:p>deleted for review</text:p></text:deletion></text:changed-region></text:tracked-changes>"
    "<text:h>Heading</text:h><text:p>a<text:s text:c='500'/>b</text:p>"
    "<text:p>one<text:s/>two<text:tab/>three<text:line-break/>four <text:span>span</text:span></text:p>"
    "</office:text>")
odf("odp/three-pages.odp", ODP,
    "<office:presentation><text:p>Before the first page</text:p>"
    + "".join("<draw:page draw:name='p%d'><draw:frame><draw:text-box><text:p>Page %s</text:p>"
              "</draw:text-box></draw:frame></draw:page>" % (i, w) for i, w in ((1, "one"), (2, "two"), (3, "three")))
    + "</office:presentation>")
package("odt/no-content.odt", {"styles.xml": "<x/>"}, stored_first=("mimetype", ODT))


def ods_cell(value_type=None, text=None, repeat=None, **attrs):
    a = ""
    if value_type:
        a += ' office:value-type="%s"' % value_type
    for k, v in attrs.items():
        a += ' office:%s="%s"' % (k.replace("_", "-"), v)
    if repeat:
        a += ' table:number-columns-repeated="%d"' % repeat
    if text is None:
        return "<table:table-cell%s/>" % a
    return "<table:table-cell%s><text:p>%s</text:p></table:table-cell>" % (a, text)


def ods(name, tables):
    body = "".join('<table:table table:name="%s">%s</table:table>' % t for t in tables)
    odf(name, ODS, "<office:spreadsheet>%s</office:spreadsheet>" % body)


ods("ods/two-sheets.ods", [
    ("Data", '<table:table-column table:number-columns-repeated="3"/>'
             "<table:table-row>" + ods_cell("string", "Name") + ods_cell() + ods_cell("float", "3", value="3")
             + ods_cell(repeat=1020) + "</table:table-row>"
             '<table:table-row table:number-rows-repeated="2">' + ods_cell(repeat=1024) + "</table:table-row>"
             "<table:table-row>" + ods_cell("boolean", "TRUE", boolean_value="true")
             + ods_cell("date", "05/01/24", date_value="2024-05-01")
             + ods_cell("time", "12:30", time_value="PT12H30M00S") + "</table:table-row>"
             '<table:table-row table:number-rows-repeated="2">' + ods_cell("float", "0.5", repeat=2, value="0.5")
             + "<table:covered-table-cell/></table:table-row>"
             '<table:table-row table:number-rows-repeated="1048570">' + ods_cell(repeat=1024)
             + "</table:table-row>"),
    ("Empty", '<table:table-row table:number-rows-repeated="1048576">' + ods_cell(repeat=1024)
              + "</table:table-row>")])
if not seeds:
    ods("hostile/repeat.ods", [("Wide", "<table:table-row>" + ods_cell("float", "7", repeat=1000000000, value="7")
                                + "</table:table-row>")])
    # Ten nested levels of entities, each ten of the one below: a billion
    # "lol"s if the parser substituted them.
    laughs = ['<!ENTITY lol0 "lol">'] + ['<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1)) * 10)
                                          for i in range(1, 10)]
    odf("hostile/laughs.odt", ODT, None,
        content=XML + "<!DOCTYPE office:document-content [%s]>" % "".join(laughs)
        + '<office:document-content %s><office:body><office:text><text:p>Before &lol9; after</text:p>'
          "</office:text></office:body></office:document-content>" % ODF_NS)

# ---------------------------------------------------------------- EPUB
CONTAINER = (XML + '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             "</rootfiles></container>")


def chapter(title, text):
    return ('<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
            "<title>%s</title></head><body><h1>%s</h1><p>%s</p></body></html>" % (title, title, text))


OPF = (XML + '<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>'
       '<item id="chap1" href="Text/ch%201.xhtml" media-type="application/xhtml+xml"/>'
       '<item id="chap2" href="Text/ch2.xhtml" media-type="application/xhtml+xml"/>'
       '<item id="cover" href="Images/cover.jpg" media-type="image/jpeg"/>'
       '<item id="gone" href="Text/gone.xhtml" media-type="application/xhtml+xml"/>'
       '</manifest><spine><itemref idref="chap1"/><itemref idref="cover"/><itemref idref="gone"/>'
       '<itemref idref="unknown"/><itemref idref="chap2"/></spine></package>')
package("epub/book.epub", {
    "META-INF/container.xml": CONTAINER,
    "OEBPS/content.opf": OPF,
    "OEBPS/Text/ch 1.xhtml": chapter("Chapter One", "The first chapter."),
    "OEBPS/Text/ch2.xhtml": chapter("Chapter Two", "The second chapter."),
    "OEBPS/Images/cover.jpg": "\xff\xd8 not an image",
}, stored_first=("mimetype", "application/epub+zip"))
package("epub/no-container.epub", {"OEBPS/content.opf": OPF}, stored_first=("mimetype", "application/epub+zip"))
package("epub/no-rootfile.epub", {"META-INF/container.xml": XML + "<container><rootfiles/></container>"},
        stored_first=("mimetype", "application/epub+zip"))
package("epub/no-package.epub", {"META-INF/container.xml": CONTAINER},
        stored_first=("mimetype", "application/epub+zip"))

if seeds:
    sys.exit(0)

# ---------------------------------------------------------------- hostile packages


def deflate_stream(chunks):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    parts = [c.compress(chunk) for chunk in chunks]
    parts.append(c.flush())
    return b"".join(parts)


def raw_member(name, method, data, crc, usize):
    nm = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(data), usize, len(nm), 0) + nm
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, len(data), usize,
                          len(nm), 0, 0, 0, 0, 0, 0) + nm
    return local, central


# A document.xml that inflates to 300 MiB of runs of text.
head = (XML + "<w:document %s><w:body>" % W).encode()
unit = ("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % " ".join("word%d" % i for i in range(60))).encode()
tail = b"</w:body></w:document>"
target = 300 << 20
count = (target - len(head) - len(tail)) // len(unit) + 1
block = unit * 1024
chunks = [head] + [block] * (count // 1024) + [unit * (count % 1024), tail]
crc = 0
size = 0
for chunk in chunks:
    crc = zlib.crc32(chunk, crc)
    size += len(chunk)
data = deflate_stream(chunks)
members = [("[Content_Types].xml", content_types("word/document.xml", "wordprocessingml.document.main").encode()),
           ("_rels/.rels", rels(("rId1", REL, "officeDocument", "word/document.xml")).encode())]
body = b""
central = b""
for name, plain in members:
    comp = deflate_stream([plain])
    local, cen = raw_member(name, 8, comp, zlib.crc32(plain), len(plain))
    central += cen[:-len(name)][:42] + struct.pack("<I", len(body)) + name.encode()
    body += local + comp
local, cen = raw_member("word/document.xml", 8, data, crc, size)
central += cen[:42] + struct.pack("<I", len(body)) + b"word/document.xml"
body += local + data
with open(path("hostile/document-300m.docx"), "wb") as f:
    f.write(body + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 3, 3, len(central), len(body), 0))

# 100,000 slide entries sharing one 64 MiB deflated kernel: each entry has
# its own local header, and its deflate stream first quotes the next local
# header in a stored block and then runs on into the next entry's data, so
# every entry inflates to the rest of the headers plus the whole kernel.
KERNEL = 64 << 20
COUNT = 100000
kernel = deflate_stream([b"\0" * (1 << 20)] * (KERNEL >> 20))
kernel_crc = 0
for _ in range(KERNEL >> 20):
    kernel_crc = zlib.crc32(b"\0" * (1 << 20), kernel_crc)
zlib_lib = ctypes.CDLL(ctypes.util.find_library("z"))
zlib_lib.crc32_combine.restype = ctypes.c_ulong
zlib_lib.crc32_combine.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long]


def local_header(name, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, csize, usize, len(name), 0) + name


names = [b"ppt/slides/slide%06d.xml" % (i + 1) for i in range(COUNT)]
quote_size = 5 + 30 + len(names[0])
headers = [None] * COUNT
crcs = [0] * COUNT
usizes = [0] * COUNT
csizes = [0] * COUNT
crcs[-1], usizes[-1], csizes[-1] = kernel_crc, KERNEL, len(kernel)
headers[-1] = local_header(names[-1], crcs[-1], csizes[-1], usizes[-1])
for i in range(COUNT - 2, -1, -1):
    nxt = headers[i + 1]
    crcs[i] = zlib_lib.crc32_combine(zlib.crc32(nxt), crcs[i + 1], usizes[i + 1])
    usizes[i] = min(len(nxt) + usizes[i + 1], 0xFFFFFFFF)
    csizes[i] = quote_size + csizes[i + 1]
    headers[i] = local_header(names[i], crcs[i], csizes[i], usizes[i])
parts = []
offsets = []
offset = 0
for i in range(COUNT):
    offsets.append(offset)
    parts.append(headers[i])
    offset += len(headers[i])
    if i + 1 < COUNT:
        nxt = headers[i + 1]
        parts.append(struct.pack("<BHH", 0, len(nxt), len(nxt) ^ 0xFFFF))
        offset += 5
parts.append(kernel)
offset += len(kernel)
central = b"".join(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crcs[i], csizes[i],
                               usizes[i], len(names[i]), 0, 0, 0, 0, 0, offsets[i]) + names[i]
                   for i in range(COUNT))
# More than 65,535 entries need the ZIP64 end records.
zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, COUNT, COUNT, len(central), offset)
locator = struct.pack("<IIQI", 0x07064B50, 0, offset + len(central), 1)
with open(path("hostile/slides-100000.pptx"), "wb") as f:
    f.write(b"".join(parts) + central + zip64_end + locator
            + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), offset, 0))
