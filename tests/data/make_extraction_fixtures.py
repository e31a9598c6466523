#!/usr/bin/env python3
"""Writes the text-extraction test fixtures into the folder given:

  make_extraction_fixtures.py [--seeds] OUT_DIR MAKE_OLE_FILE

With --seeds only the small files are written, side by side in OUT_DIR, as
seed inputs for the fuzz targets.
Every file holds exactly what the tests assert about it; nothing here is
taken from elsewhere. Needs python3 only (plus the zstd command for one
archive and the OLE2 writer built beside the tests).
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib
import lzma
import bz2
import ctypes
import ctypes.util

args = sys.argv[1:]
seeds = args[:1] == ["--seeds"]
if seeds:
    args = args[1:]
out, make_ole = args


def path(*parts):
    if seeds:
        parts = ["-".join(os.path.join(*parts).split(os.sep))]
    p = os.path.join(out, *parts)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    return p


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def content_types(main_type):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/main.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            + main_type + '+xml"/></Types>')


def office_zip(name, main_type, extra=None):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types(main_type))
        z.writestr("main.xml", "<doc>fixture</doc>")
        for k, v in (extra or {}).items():
            z.writestr(k, v)


def odf_zip(name, mimetype, extra=None):
    with zipfile.ZipFile(path(name), "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), mimetype, zipfile.ZIP_STORED)
        for k, v in (extra or {}).items():
            z.writestr(k, v, zipfile.ZIP_DEFLATED)


# ---------------------------------------------------------------- kinds
office_zip("kinds/report.pdf", "wordprocessingml.document.main")          # a DOCX named .pdf
office_zip("kinds/show.ppsm", "presentationml.slideshow.main")
# A macro-enabled show names its type without "presentationml".
with zipfile.ZipFile(path("kinds/macro.ppsm"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml",
               '<Types><Override PartName="/ppt/presentation.xml" ContentType="application/'
               'vnd.ms-powerpoint.slideshow.macroEnabled.main+xml"/></Types>')
office_zip("kinds/template.xltx", "spreadsheetml.template.main")
odf_zip("kinds/drawing.odg", "application/vnd.oasis.opendocument.graphics",
        {"[Content_Types].xml": content_types("wordprocessingml.document.main")})
odf_zip("kinds/text.odt", " application/vnd.oasis.opendocument.text\n")
odf_zip("kinds/book.epub", "application/epub+zip")
# A "mimetype" that is not UTF-8 is unreadable: the content types decide.
with zipfile.ZipFile(path("kinds/badmime.docx"), "w") as z:
    z.writestr("mimetype", b"\xff\xfe")
    z.writestr("[Content_Types].xml", content_types("wordprocessingml.document.main"))
write("kinds/zip-signature-only", b"PK\x03\x04")
with zipfile.ZipFile(path("kinds/plain.zip"), "w") as z:
    z.writestr("readme.txt", "nothing office here")

# OLE2 compound files.
ole = {
    "letter.docx": ["WordDocument", "1Table"],
    "budget.xlsx": ["EncryptedPackage", "EncryptionInfo"],
    "old.xls": ["Book"],
    "new.xls": ["Workbook"],
    "slides.ppt": ["PowerPoint Document"],
    "mail.msg": ["__properties_version1.0", "__substg1.0_0037001F"],
    "other.ole": ["Contents", "__substg1.0"],
    "storage-only.ole": ["WordDocument/"],
}
for name, entries in ole.items():
    subprocess.run([make_ole, path("ole", name)] + entries, check=True)

# ---------------------------------------------------------------- web pages
# Each page ends with the same paragraph of forty distinct words, so that the
# text is long enough for the quality verdict to judge it.
PAD = " ".join("word%d" % i for i in range(40))


def page(name, body, head=""):
    write(name, ("<html><head>%s</head><body>%s<p>%s</p></body></html>" % (head, body, PAD)).encode())


page("html/para.html", "<p>Hello <b>world</b></p><p>Next</p>")
for ext in ("htm", "xhtml", "txt"):
    write("html/para." + ext, open(path("html/para.html"), "rb").read())
page("html/br.html", "<p>a<br>b</p>")
page("html/cells.html", "<table><tr><td>1</td><td>2</td></tr></table>")
page("html/hidden.html",
     "<script>var hidden = 1;</script><style>p { color: red }</style><template>in template</template>"
     "<svg><text>in svg</text></svg><p>Visible</p>",
     head="<title>The title</title>")
page("html/blanks.html", "<p>  a  \t&nbsp;\n\n  b \r\n c</p>")
page("html/four-br.html", "<div>a<br><br><br><br>b</div>")
page("html/empty-blocks.html", "<div>a</div><div></div><p></p><section><div></div></section><div>b</div>")
page("html/pre.html", "<pre>  x   y\n   z</pre>")
write("html/cp1251.html", b'<html><head><meta charset=windows-1251></head><body><p>'
      + "Привет, мир".encode("cp1251") + b"</p></body></html>")
write("html/unknown-label.html", b'<html><head><meta charset="no-such-encoding"></head><body><p>caf\xe9'
      b"</p></body></html>")
write("html/utf16le.html", b"\xff\xfe" + '<html><head><meta charset="koi8-r"></head><body><p>Grüße'
      "</p></body></html>".encode("utf-16-le"))
write("html/koi8r.html", b"<html><head><meta http-equiv=Content-Type content='text/html; charset='\"koi8-r\"'>"
      b"</head><body><p>" + "Добрый день".encode("koi8-r") + b"</p></body></html>")
write("html/deep-4000.html", b"<html><body>" + b"<div>" * 4000 + b"deep text " + PAD.encode())
if not seeds:
    write("html/deep-300000.html", b"<html><body>" + b"<div>" * 300000 + b"too deep " + PAD.encode())

# ---------------------------------------------------------------- RTF
write("rtf/letter.rtf", (r"{\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Arial;}}{\*\generator Writer;}"
                         r"\f0 Dear reader,\par\par " + PAD + r" caf\'e9 \u8364? \emdash done\par}").encode())

# ---------------------------------------------------------------- mail
HEADERS = "From: Ann Example <ann@example.org>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"


def mail(name, text):
    write(name, text.replace("\n", "\r\n").encode("latin-1"))


mail("mail/html-only.eml",
     "Subject: Html only\n" + HEADERS.replace("\r\n", "\n") +
     "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b1\n\n"
     "--b1\nContent-Type: text/html; charset=utf-8\n\n"
     "<html><body><p>Hello <b>there</b></p><p>Second paragraph</p></body></html>\n--b1--\n")
mail("mail/attachment-first.eml",
     "Subject: Mixed\n" + HEADERS.replace("\r\n", "\n") +
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b2\n\n"
     "--b2\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
     "Attached notes\n"
     "--b2\nContent-Type: TEXT/Plain; charset=us-ascii\n\n  Inline body  \n--b2--\n")
mail("mail/attached-only.eml",
     "Subject: Only attached\n" + HEADERS.replace("\r\n", "\n") +
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b3\n\n"
     "--b3\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
     "Attached notes\n--b3--\n")
mail("mail/empty-subject.eml", "Subject:\n" + HEADERS.replace("\r\n", "\n") + "\nBody text\n")
mail("mail/encoded.eml",
     "Subject: =?UTF-8?B?" + __import__("base64").b64encode("Grüße aus Köln".encode()).decode() + "?=\n"
     + HEADERS.replace("\r\n", "\n") +
     "MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-8859-1\n"
     "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9 cr=E8me br=FBl=E9e\n")

# ---------------------------------------------------------------- archive layer
def raw_zip(name, members):
    """A ZIP archive written by hand: members are (name, method, raw data,
    uncompressed bytes); lets the tests use methods Python cannot write."""
    body = b""
    central = b""
    for member, method, data, plain in members:
        crc = zlib.crc32(plain)
        nm = member.encode()
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0, crc, len(data),
                            len(plain), len(nm), 0) + nm
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0, crc,
                               len(data), len(plain), len(nm), 0, 0, 0, 0, 0, len(body)) + nm
        body += local + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central),
                      len(body), 0)
    write(name, body + central + end)


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


plain = ("member text " * 100).encode()
zstd_data = subprocess.run(["zstd", "-q", "-c", "-19"], input=plain, stdout=subprocess.PIPE,
                           check=True).stdout
raw_zip("layer/methods.zip", [
    ("stored.txt", 0, plain, plain),
    ("deflate.txt", 8, deflate_raw(plain), plain),
    ("bzip2.txt", 12, bz2.compress(plain), plain),
    ("xz.txt", 95, lzma.compress(plain, format=lzma.FORMAT_XZ), plain),
    ("zstd.txt", 93, zstd_data, plain),
    ("Deflate.txt", 8, deflate_raw(b"other case"), b"other case"),
    ("latin1.txt", 0, b"caf\xe9", b"caf\xe9"),
])

# A member whose stored data is cut short, and one marked encrypted.
with zipfile.ZipFile(path("layer/damaged.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("whole.txt", "whole member")
    z.writestr("broken.txt", b"x" * 5000)
data = bytearray(open(path("layer/damaged.zip"), "rb").read())
start = data.find(b"broken.txt") + len("broken.txt")
data[start + 2:start + 12] = b"\xff" * 10   # corrupt the deflate stream
write("layer/damaged.zip", bytes(data))

enc = deflate_raw(plain)
body = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 1, 8, 0, 0, zlib.crc32(plain), len(enc) + 12,
                   len(plain), 10, 0) + b"secret.txt" + os.urandom(12) + enc
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 1, 8, 0, 0, zlib.crc32(plain),
                      len(enc) + 12, len(plain), 10, 0, 0, 0, 0, 0, 0) + b"secret.txt"
write("layer/encrypted.zip", body + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1,
                                                          len(central), len(body), 0))


if seeds:
    sys.exit(0)


def deflate_zeros(size):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = b"\0" * (1 << 20)
    parts = []
    for _ in range(size >> 20):
        parts.append(c.compress(block))
    parts.append(c.flush())
    return b"".join(parts)


def zeros_crc(size):
    crc = 0
    block = b"\0" * (1 << 20)
    for _ in range(size >> 20):
        crc = zlib.crc32(block, crc)
    return crc


# "[Content_Types].xml" that inflates to 1 GiB.
GIB = 1 << 30
huge = deflate_zeros(GIB)
nm = b"[Content_Types].xml"
crc = zeros_crc(GIB)
# Sizes past 4 GiB would need ZIP64; 1 GiB fits the plain fields.
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(huge), GIB, len(nm), 0) + nm
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(huge), GIB,
                      len(nm), 0, 0, 0, 0, 0, 0) + nm
body = local + huge
write("hostile/content-types-1g.docx",
      body + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0))

# 1,000 entries sharing one 64 MiB deflated kernel. Entries that merely
# point at the same offset would be read once; here each entry has its own
# local header, and each entry's deflate stream first quotes the next local
# header in a stored block and then runs on into the next entry's data, so
# every entry inflates to the rest of the headers plus the whole kernel.
KERNEL = 64 << 20
COUNT = 1000
kernel = deflate_zeros(KERNEL)
zlib_lib = ctypes.CDLL(ctypes.util.find_library("z"))
zlib_lib.crc32_combine.restype = ctypes.c_ulong
zlib_lib.crc32_combine.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long]


def local_header(name, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, csize, usize, len(name),
                       0) + name


names = [b"e%04d" % i for i in range(COUNT)]
header_size = 30 + len(names[0])
quote_size = 5 + header_size            # a stored block holding one local header
headers = [None] * COUNT
crcs = [0] * COUNT
usizes = [0] * COUNT
csizes = [0] * COUNT
crcs[-1], usizes[-1], csizes[-1] = zeros_crc(KERNEL), KERNEL, len(kernel)
headers[-1] = local_header(names[-1], crcs[-1], csizes[-1], usizes[-1])
for i in range(COUNT - 2, -1, -1):
    nxt = headers[i + 1]
    crcs[i] = zlib_lib.crc32_combine(zlib.crc32(nxt), crcs[i + 1], usizes[i + 1])
    usizes[i] = len(nxt) + usizes[i + 1]
    csizes[i] = quote_size + csizes[i + 1]
    headers[i] = local_header(names[i], crcs[i], csizes[i], usizes[i])
body = b""
offsets = []
for i in range(COUNT):
    offsets.append(len(body))
    body += headers[i]
    if i + 1 < COUNT:
        nxt = headers[i + 1]
        body += struct.pack("<BHH", 0, len(nxt), len(nxt) ^ 0xFFFF)
body += kernel
central = b""
for i in range(COUNT):
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crcs[i], csizes[i],
                           usizes[i], len(names[i]), 0, 0, 0, 0, 0, offsets[i]) + names[i]
write("hostile/overlap-1000.zip",
      body + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, COUNT, COUNT, len(central),
                                   len(body), 0))
