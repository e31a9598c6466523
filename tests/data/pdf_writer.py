"""A small PDF writer for the fixture scripts: numbered objects written by
hand with a correct cross-reference table."""
import os
import zlib


class Pdf:
    def __init__(self):
        self.objs = {}
        self.next = 1

    def reserve(self):
        n = self.next
        self.next += 1
        return n

    def put(self, n, body):
        self.objs[n] = body
        return n

    def add(self, body):
        return self.put(self.reserve(), body)

    def stream(self, data, extra=b"", n=None, compress=False):
        if isinstance(data, str):
            data = data.encode("latin-1")
        if compress:
            data = zlib.compress(data)
            extra += b" /Filter /FlateDecode"
        body = b"<< /Length %d%s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"
        return self.add(body) if n is None else self.put(n, body)

    def write(self, path, root):
        buf = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        size = max(self.objs) + 1
        offsets = {}
        for n in sorted(self.objs):
            offsets[n] = len(buf)
            buf += b"%d 0 obj\n" % n + self.objs[n] + b"\nendobj\n"
        xref = len(buf)
        buf += b"xref\n0 %d\n0000000000 65535 f \n" % size
        for n in range(1, size):
            buf += (b"%010d 00000 n \n" % offsets[n]) if n in offsets else b"0000000000 00000 f \n"
        buf += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref)
        with open(path, "wb") as f:
            f.write(buf)


def literal(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def text_pdf(path, pages, size=14):
    """Helvetica text pages of US letter size, one line under the other."""
    pdf = Pdf()
    pages_id = pdf.reserve()
    font = pdf.add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    kids = []
    for lines in pages:
        ops = ["BT /F1 %d Tf 72 700 Td %d TL" % (size, size * 3 // 2)]
        for i, line in enumerate(lines):
            if i:
                ops.append("T*")
            ops.append(literal(line) + " Tj")
        ops.append("ET")
        c = pdf.stream("\n".join(ops))
        kids.append(pdf.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>" % (pages_id, font, c)))
    pdf.put(pages_id, b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
            b"] /Count %d >>" % len(kids))
    pdf.write(path, pdf.add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id))
