#!/usr/bin/env python3
"""Writes documents built to exhaust a reader's memory or time, and a set of
ordinary documents beside them, for the extraction budget's tests.

usage: make_hostile_documents.py OUT_DIR [ORDINARY_COUNT]

OUT_DIR/hostile holds one file per attack; OUT_DIR/ordinary holds
ORDINARY_COUNT (default 100) small documents of the usual kinds. Large files
are written here at build or test time, never kept in the repository."""
import io
import os
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_writer import Pdf  # noqa: E402

FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def one_page_pdf(path, content_id_for, extra_objects=lambda pdf, font: None):
    pdf = Pdf()
    pages_id = pdf.reserve()
    font = pdf.add(FONT)
    resources = extra_objects(pdf, font) or b""
    content = content_id_for(pdf)
    page = pdf.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                   b"/Resources << /Font << /F1 %d 0 R >> %s >> >>" % (pages_id, content, font, resources))
    pdf.put(pages_id, b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    root = pdf.add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    pdf.write(path, root)


def xobject_pdf(path):
    """Form XObjects that each draw the next four times, the last drawing the
    first again: a cycle, and 4^40 drawings along the chain."""
    levels = 40
    ids = []

    def objects(pdf, font):
        for _ in range(levels):
            ids.append(pdf.reserve())
        names = b" ".join(b"/X%d %d 0 R" % (i, n) for i, n in enumerate(ids))
        for i, n in enumerate(ids):
            nxt = (i + 1) % levels
            ops = b"BT /F1 12 Tf 72 700 Td (Level %d) Tj ET " % i + b"/X%d Do " % nxt * 4
            pdf.stream(ops, extra=b" /Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                       b"/Resources << /Font << /F1 %d 0 R >> /XObject << %s >> >>" % (font, names), n=n)
        return b"/XObject << %s >>" % names

    one_page_pdf(path, lambda pdf: pdf.stream(b"/X0 Do"), objects)


def deflate_bomb_pdf(path, gib=2):
    """A content stream of a few mebibytes that inflates to `gib` GiB."""
    packer = zlib.compressobj(9)
    block = b" " * (64 << 20)
    packed = bytearray()
    packed += packer.compress(b"BT /F1 12 Tf 72 700 Td (Bomb) Tj ET\n")
    for _ in range(gib * 16):
        packed += packer.compress(block)
    packed += packer.flush()
    one_page_pdf(path, lambda pdf: pdf.stream(bytes(packed), extra=b" /Filter /FlateDecode"))


def garbage_pdf(path, objects=600_000):
    """A header, then objects of nonsense with no usable cross-reference."""
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n")
        chunk = []
        for n in range(1, objects + 1):
            chunk.append(b"%d 0 obj << /G [%d (x) /y <abcd>] /H << /I %d 0 R >> >> endobj\n" % (n, n, n + 1))
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
        f.write(b"trailer << /Root 1 0 R >>\n%%EOF\n")


def epub(path, manifest, spine, files):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("content.opf",
                   '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
                   '<manifest>' + manifest + '</manifest><spine>' + spine + '</spine></package>',
                   compress_type=zipfile.ZIP_DEFLATED)
        for name, data in files:
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)


def huge_chapter_epub(path, mib=400):
    para = "<p>" + "All work and no play makes a dull reader. " * 20 + "</p>\n"
    body = para * ((mib << 20) // len(para))
    chapter = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body>' + body + "</body></html>"
    epub(path, '<item id="c" href="c.xhtml" media-type="application/xhtml+xml"/>', '<itemref idref="c"/>',
         [("c.xhtml", chapter)])


def many_spine_epub(path, items=100_000):
    chapter = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>Short.</p></body></html>'
    manifest = "".join('<item id="c%d" href="c%d.xhtml" media-type="application/xhtml+xml"/>' % (i, i % 10)
                       for i in range(items))
    spine = "".join('<itemref idref="c%d"/>' % i for i in range(items))
    epub(path, manifest, spine, [("c%d.xhtml" % i, chapter) for i in range(10)])


def big_html(path, mib=64):
    row = "<tr><td>cell</td><td>another cell of the table</td><td><b>bold</b> <i>it</i></td></tr>\n"
    with open(path, "w") as f:
        f.write("<html><head><title>Big</title></head><body><table>\n")
        f.write(row * ((mib << 20) // len(row)))
        f.write("</table></body></html>\n")


def attribute_html(path, attributes=100_000):
    attrs = " ".join('a%d="v"' % i for i in range(attributes))
    with open(path, "w") as f:
        f.write("<html><body><div " + attrs + ">Attributes everywhere.</div></body></html>\n")


def folded_headers_eml(path, lines=400_000):
    with open(path, "w") as f:
        f.write("From: a@example.com\nTo: b@example.com\nSubject: folded\n")
        f.write("X-Long: start\n" + " more\n" * lines)
        f.write("Content-Type: text/plain\n\nThe body of a message with one very long header.\n")


def many_parts_eml(path, parts=200_000):
    with open(path, "w") as f:
        f.write("From: a@example.com\nTo: b@example.com\nSubject: parts\nMIME-Version: 1.0\n"
                'Content-Type: multipart/mixed; boundary="B"\n\n')
        for i in range(parts):
            f.write("--B\nContent-Type: text/plain\n\nPart %d of many.\n" % i)
        f.write("--B--\n")


def huge_bin_rtf(path, mib=100):
    size = mib << 20
    with open(path, "wb") as f:
        f.write(b"{\\rtf1\\ansi Before the data. \\bin%d " % size)
        block = b"\x00" * (1 << 20)
        for _ in range(mib):
            f.write(block)
        f.write(b" After the data.}\n")


HOSTILE = [
    ("xobject-cycle.pdf", xobject_pdf),
    ("deflate-bomb.pdf", deflate_bomb_pdf),
    ("garbage-objects.pdf", garbage_pdf),
    ("huge-chapter.epub", huge_chapter_epub),
    ("many-spine-items.epub", many_spine_epub),
    ("big-page.html", big_html),
    ("many-attributes.html", attribute_html),
    ("folded-headers.eml", folded_headers_eml),
    ("many-parts.eml", many_parts_eml),
    ("huge-bin.rtf", huge_bin_rtf),
]


def ordinary(out, count):
    words = ("river", "harbour", "ledger", "orchard", "lantern", "meadow", "quarry", "violin", "compass", "thistle")
    for i in range(count):
        text = " ".join(words[(i + j) % len(words)] for j in range(60))
        sentence = "Ordinary document %d speaks of %s.\n\n%s\n" % (i, words[i % len(words)], text)
        kind = i % 4
        if kind == 0:
            name, data = "note-%03d.txt" % i, sentence
        elif kind == 1:
            name, data = "page-%03d.md" % i, "# Note %d\n\n%s" % (i, sentence)
        elif kind == 2:
            name, data = "page-%03d.html" % i, "<html><body><h1>Page %d</h1><p>%s</p></body></html>\n" % (i, sentence)
        else:
            name, data = "mail-%03d.eml" % i, ("From: a@example.com\nTo: b@example.com\nSubject: note %d\n"
                                              "Content-Type: text/plain\n\n%s" % (i, sentence))
        with open(os.path.join(out, name), "w") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    only = sys.argv[3:]
    os.makedirs(os.path.join(out, "hostile"), exist_ok=True)
    os.makedirs(os.path.join(out, "ordinary"), exist_ok=True)
    for name, make in HOSTILE:
        if not only or name in only:
            make(os.path.join(out, "hostile", name))
    ordinary(os.path.join(out, "ordinary"), count)


if __name__ == "__main__":
    main()
