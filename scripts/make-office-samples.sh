#!/usr/bin/env bash
# Makes the office sample files in tests/data/office/ from the sentences in
# tests/data/office/sources/: one file per office format, each written by a
# real office suite (LibreOffice, headless) rather than by our own fixture
# scripts, so the readers meet the structures a real producer writes.
#
# Run by hand, once, on a machine that has LibreOffice (`soffice` on PATH, or
# SOFFICE=/path/to/soffice); the outputs are committed with their sources.
# It is never run by scripts/setup.sh or CI, and setup never installs
# LibreOffice. Re-running it is harmless: the files hold the same text, only
# their timestamps and ids change.
#
#   sources/<format>.txt   one sentence  ->  sample.<format>
#
# Text formats (docx, odt, doc) are converted from the sentence as plain text,
# spreadsheets (xlsx, ods, xls) from a one-cell CSV, presentations (pptx, odp)
# from a one-slide flat OpenDocument presentation wrapped around it.
#
# There is no .ppt sample: LibreOffice's PowerPoint 97 writer always stores an
# uncompressed 512x288 thumbnail in the file's summary stream, which makes even
# a one-line slide about 450 KB.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/data/office"
sources="$out/sources"
soffice=${SOFFICE:-soffice}
max_bytes=$((30 * 1024))

command -v "$soffice" >/dev/null || { echo "make-office-samples: $soffice not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throwaway profile: nothing from the user's own LibreOffice settings leaks
# into the files, and the user's profile is left alone.
profile="file://$work/profile"

xml_escape() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

# Writes the one-slide flat presentation holding the sentence read on stdin.
flat_presentation() {
  local sentence
  sentence=$(xml_escape)
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
    xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
    xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
    xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
    xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
    office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body>
  <office:presentation>
   <draw:page draw:name="Slide1">
    <draw:frame svg:x="2cm" svg:y="4cm" svg:width="24cm" svg:height="6cm">
     <draw:text-box>
      <text:p>$sentence</text:p>
     </draw:text-box>
    </draw:frame>
   </draw:page>
  </office:presentation>
 </office:body>
</office:document>
EOF
}

convert() {  # format, input file, output filter, [input filter]
  local format=$1 input=$2 filter=$3 infilter=${4:-}
  local args=(-env:UserInstallation="$profile" --headless --norestore)
  [[ -n $infilter ]] && args+=(--infilter="$infilter")
  "$soffice" "${args[@]}" --convert-to "$format:$filter" --outdir "$work/out" "$input" >/dev/null
  local made="$work/out/sample.$format"
  [[ -s $made ]] || { echo "make-office-samples: no sample.$format was written" >&2; exit 1; }
  local size
  size=$(stat -c %s "$made")
  ((size < max_bytes)) || { echo "make-office-samples: sample.$format is $size bytes" >&2; exit 1; }
  mv "$made" "$out/sample.$format"
  echo "sample.$format: $size bytes"
}

mkdir -p "$work/out"
for format in docx odt doc xlsx ods xls pptx odp; do
  src="$sources/$format.txt"
  [[ -f $src ]] || { echo "make-office-samples: $src is missing" >&2; exit 1; }
  dir="$work/$format"
  mkdir -p "$dir"
  case $format in
    docx) cp "$src" "$dir/sample.txt"; convert docx "$dir/sample.txt" "MS Word 2007 XML" "Text (encoded):UTF8" ;;
    odt)  cp "$src" "$dir/sample.txt"; convert odt "$dir/sample.txt" "writer8" "Text (encoded):UTF8" ;;
    doc)  cp "$src" "$dir/sample.txt"; convert doc "$dir/sample.txt" "MS Word 97" "Text (encoded):UTF8" ;;
    # CSV filter options: comma-separated, double quotes, UTF-8 (76), from line 1.
    xlsx) cp "$src" "$dir/sample.csv"; convert xlsx "$dir/sample.csv" "Calc MS Excel 2007 XML" "CSV:44,34,76,1" ;;
    ods)  cp "$src" "$dir/sample.csv"; convert ods "$dir/sample.csv" "calc8" "CSV:44,34,76,1" ;;
    xls)  cp "$src" "$dir/sample.csv"; convert xls "$dir/sample.csv" "MS Excel 97" "CSV:44,34,76,1" ;;
    pptx) flat_presentation <"$src" >"$dir/sample.fodp"; convert pptx "$dir/sample.fodp" "Impress MS PowerPoint 2007 XML" ;;
    odp)  flat_presentation <"$src" >"$dir/sample.fodp"; convert odp "$dir/sample.fodp" "impress8" ;;
  esac
done
