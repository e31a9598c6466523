#!/usr/bin/env python3
"""Builds the demo vault beside the program: copies the text, Markdown and
HTML documents of resources/demo_vault and writes one DOCX and one text PDF
per industry from the texts below.

Usage: make_demo_vault.py SOURCE_DIR OUT_DIR
"""
import os
import shutil
import sys
import zipfile

# Per industry: (file stem, title, paragraphs). All of it is invented.
DOCUMENTS = {
    "legal": [
        ("board-minutes", "Board Minutes: Kettleburn Cooperative (fictional)", [
            "Fictional demo document. The cooperative and its members are invented.",
            "The board met on 7 October with five of six directors present. The chair confirmed a quorum.",
            "Resolution one: the board approved the revised membership rules, which allow associate members "
            "to attend general meetings without a vote.",
            "Resolution two: the treasurer will obtain three quotes for an independent audit of the accounts.",
            "The secretary will circulate the minutes within ten days.",
        ]),
        ("tenancy-checklist", "Tenancy Dispute Checklist (fictional)", [
            "Fictional demo document prepared for the invented Harbourside Legal Clinic.",
            "Collect the signed tenancy agreement, the deposit receipt and the check-in inventory.",
            "Note every written request for repairs with its date and the landlord's reply.",
            "Photograph the condition of the property and keep the files with their original dates.",
            "Check whether the deposit was placed in a protection scheme within thirty days.",
        ]),
    ],
    "engineering": [
        ("load-calculation", "Load Calculation Note: Mezzanine Floor (fictional)", [
            "Fictional demo document of the invented Ravensholt Structures office.",
            "The mezzanine is designed for a storage load of 5 kilonewtons per square metre.",
            "Secondary beams at 1.2 metre centres carry the steel deck to the primary beams.",
            "The governing case is the bending of the primary beam, which uses 78 percent of its capacity.",
            "Column base plates are checked for the combined load with a safety factor of 1.5.",
        ]),
        ("site-safety-briefing", "Site Safety Briefing (fictional)", [
            "Fictional demo document for the invented Ashcombe reservoir works.",
            "Hard hats, boots and high-visibility vests are required beyond the site gate.",
            "Excavations deeper than 1.2 metres need shoring or battered sides before anyone enters.",
            "The crane operates between 8 and 16 hours; the exclusion zone is marked with barriers.",
            "Report every near miss to the site supervisor before the end of the shift.",
        ]),
    ],
    "healthcare": [
        ("referral-letter", "Referral Letter to Physiotherapy (fictional)", [
            "Fictional demo document. Patient and clinicians are invented.",
            "Dear colleague, I would be grateful if you could see Mrs. Ada Fenwick, aged 71.",
            "She has had stiffness and pain in the right knee for four months, worse after walking.",
            "An X-ray shows moderate osteoarthritis. She would like to avoid surgery if she can.",
            "Please advise on a programme of strengthening exercises and a walking aid if needed.",
        ]),
        ("infection-control", "Infection Control Audit (fictional)", [
            "Fictional demo document of the invented Brookvale Care Home.",
            "Hand gel dispensers were full at 18 of 20 stations; two were refilled during the audit.",
            "Staff observed on the morning shift washed their hands before and after every resident contact.",
            "Cleaning records for the shared bathrooms were complete for the last four weeks.",
            "Action: replace the worn seals on the sluice room door by the end of the month.",
        ]),
    ],
}


def docx(path, title, paragraphs):
    def para(text):
        text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        return "<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % text
    body = "".join(para(t) for t in [title] + paragraphs)
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/word/document.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
            "<w:body>%s</w:body></w:document>" % body,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            # A fixed time stamp: the same sources give the same bytes.
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            z.writestr(info, text.encode("utf-8"), zipfile.ZIP_DEFLATED)


def pdf_literal(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def wrap(text, width=90):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    if line:
        lines.append(line)
    return lines


def text_pdf(path, title, paragraphs):
    lines = [title, ""]
    for p in paragraphs:
        lines += wrap(p) + [""]
    ops = ["BT /F1 11 Tf 56 760 Td 15 TL"]
    for line in lines:
        ops.append(pdf_literal(line) + " Tj T*")
    ops.append("ET")
    content = "\n".join(ops).encode("latin-1")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        b"/Contents 5 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(bytes(out))


def main():
    source, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    for industry, (doc_docx, doc_pdf) in DOCUMENTS.items():
        folder = os.path.join(out, industry)
        shutil.copytree(os.path.join(source, industry), folder)
        docx(os.path.join(folder, doc_docx[0] + ".docx"), doc_docx[1], doc_docx[2])
        text_pdf(os.path.join(folder, doc_pdf[0] + ".pdf"), doc_pdf[1], doc_pdf[2])


if __name__ == "__main__":
    main()
