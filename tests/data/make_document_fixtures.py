#!/usr/bin/python3
"""Writes the fixtures of the office and PDF readers into the folder given:

  make_document_fixtures.py OUT_DIR

  xls/two-sheets.xls       BIFF8 workbook (python3-xlwt): sheets "Prices" and "Empty"
  pdf/two-pages.pdf        two pages of text in Helvetica, written by hand
  pdf/locked.pdf           the same, encrypted with the user password "secret" (qpdf)
  pdf/owner-only.pdf       the same, encrypted with an owner password only (qpdf)
  pdf/page-1.png, page-2.png  the pages rendered at 100 dpi (pdftoppm)

Needs Debian's python3 with python3-xlwt, qpdf and poppler-utils.
"""
import os
import subprocess
import sys

import xlwt

out = sys.argv[1]
for sub in ("xls", "pdf"):
    os.makedirs(os.path.join(out, sub), exist_ok=True)

book = xlwt.Workbook()
prices = book.add_sheet("Prices")
for r, row in enumerate([["Item", "Price"], ["Coffee", 2.5], ["Tea", 2], ["", ""], ["Total", 4.5]]):
    for c, value in enumerate(row):
        if value != "":
            prices.write(r, c, value)
book.add_sheet("Empty")
book.save(os.path.join(out, "xls", "two-sheets.xls"))

PAGES = [["Quarterly report 2026", "Revenue grew by 12 percent in the third quarter."],
         ["Page two", "The team will travel to the coast in August."]]
objs = []


def add(body):
    objs.append(body)
    return len(objs)


font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
pages_id = len(objs) + 1 + 2 * len(PAGES)
kids = []
for lines in PAGES:
    ops = ["BT /F1 24 Tf 72 720 Td"]
    for i, line in enumerate(lines):
        if i:
            ops.append("0 -36 Td")
        ops.append("(" + line + ") Tj")
    ops.append("ET")
    data = "\n".join(ops).encode("latin-1")
    content = add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                    b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>" % (pages_id, font, content)))
assert add(b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>"
           % len(kids)) == pages_id
catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
pdf = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
pdf += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, catalog, xref)
plain = os.path.join(out, "pdf", "two-pages.pdf")
with open(plain, "wb") as f:
    f.write(pdf)

subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", plain,
                os.path.join(out, "pdf", "locked.pdf")], check=True)
subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--", plain,
                os.path.join(out, "pdf", "owner-only.pdf")], check=True)
subprocess.run(["pdftoppm", "-r", "100", "-png", plain, os.path.join(out, "pdf", "page")], check=True)
