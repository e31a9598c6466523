#!/usr/bin/python3
"""Writes image-only PDFs (scans) into OUT_DIR/pdf-scan, for text recognition:

  make_scan_fixtures.py OUT_DIR

  three-pages.pdf   three text pages rendered at 200 dpi in grey (pdftoppm)
                    and wrapped as images; page 1 says "Revenue grew by 12
                    percent in the third quarter."
  blank.pdf         one white page image
  forty-pages.pdf   forty pages showing the same page image
  no-pages.pdf      a page tree without pages
  a4.pdf            one A4 page (595 x 842 points) showing a page image
  poster.pdf        one page of 3000 x 2000 points showing a page image

Needs poppler-utils (pdftoppm).
"""
import os
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_writer import Pdf, text_pdf  # noqa: E402

out = os.path.join(sys.argv[1], "pdf-scan")
os.makedirs(out, exist_ok=True)

PAGES = [
    ["Quarterly report", "", "Revenue grew by 12 percent in the third quarter.", "Costs were flat."],
    ["Travel plans", "", "The team will travel to the coast in August."],
    ["Notes", "", "The next meeting is on a Monday in September."],
]


def grey_pages(pages):
    """The pages rendered at 200 dpi: (width, height, pixels) each."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "text.pdf")
        text_pdf(source, pages)
        subprocess.run(["pdftoppm", "-gray", "-r", "200", source, os.path.join(tmp, "page")], check=True)
        images = []
        for name in sorted(n for n in os.listdir(tmp) if n.endswith(".pgm")):
            with open(os.path.join(tmp, name), "rb") as f:
                data = f.read()
            fields = data.split(maxsplit=4)  # P5 width height maxval pixels
            assert fields[0] == b"P5" and fields[3] == b"255"
            width, height = int(fields[1]), int(fields[2])
            images.append((width, height, data[len(data) - width * height:]))
        return images


def image_pdf(name, images, media=(612, 792), page_images=None):
    """One page per entry of page_images (indexes into images), each image
    drawn over the whole page."""
    pdf = Pdf()
    pages_id = pdf.reserve()
    image_ids = []
    for width, height, pixels in images:
        data = zlib.compress(pixels, 9)
        image_ids.append(pdf.add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                                 b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n"
                                 % (width, height, len(data)) + data + b"\nendstream"))
    kids = []
    for index in (page_images if page_images is not None else range(len(images))):
        c = pdf.stream(b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % media)
        kids.append(pdf.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] "
                            b"/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                            % (pages_id, media[0], media[1], image_ids[index], c)))
    pdf.put(pages_id, b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
            b"] /Count %d >>" % len(kids))
    pdf.write(os.path.join(out, name), pdf.add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id))


scans = grey_pages(PAGES)
image_pdf("three-pages.pdf", scans)
image_pdf("blank.pdf", [(850, 1100, b"\xff" * (850 * 1100))])
image_pdf("forty-pages.pdf", scans[:1], page_images=[0] * 40)
image_pdf("no-pages.pdf", [], page_images=[])
image_pdf("a4.pdf", scans[:1], media=(595, 842))
image_pdf("poster.pdf", scans[:1], media=(3000, 2000))
