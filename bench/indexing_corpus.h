// The indexing benchmark's corpus, written from a seed: the same seed and
// sizes give the same bytes, file for file.
//
//   mixed/    a document folder: text, Markdown, HTML, DOCX, XLSX, PPTX, ODT,
//             mail, RTF, EPUB and text PDFs of 1 to 50 pages, with a few CSV
//             files and files no reader handles, in nested folders
//   pdf/      the text-PDF set (books of 25 pages)
//   scan/     the scan set: page images at 200 dpi (PGM) and one PDF of them
//   memory/   one large CSV and a 200-page text PDF
//   hash/     one large file of random bytes
//
// The scan pages are drawn by PDFium from text pages, so writing the corpus
// needs the PDFium library beside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::bench {

struct CorpusSizes {
  std::uint64_t seed = 20261217;
  std::size_t mixed_files = 10000;
  std::size_t pdf_pages = 1000;
  std::size_t pdf_pages_per_book = 25;
  std::size_t scan_pages = 50;
  std::uint64_t csv_bytes = 400ULL << 20;
  std::size_t memory_pdf_pages = 200;
  std::uint64_t hash_bytes = 2ULL << 30;
};

struct Corpus {
  std::filesystem::path root;
  std::filesystem::path mixed, pdf, scan, memory, hash_file;
  std::vector<std::filesystem::path> scan_images;  // PGM, one per page, in page order
  std::vector<std::string> scan_texts;             // the text drawn on each scan page
  std::filesystem::path scan_pdf;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Writes the corpus under `root` (made empty first).
Corpus write_corpus(const std::filesystem::path& root, const CorpusSizes& sizes);

// The BLAKE3 digest of the tree: every regular file's relative path, size
// and bytes, in path order.
std::string tree_digest(const std::filesystem::path& root);

// A text PDF with Helvetica text of `font_size` points on lines `leading`
// points apart, one list of lines per page (letters, digits, spaces and
// simple punctuation only).
std::string text_pdf(const std::vector<std::vector<std::string>>& pages, int font_size = 10, int leading = 16);

// A PDF whose pages each show one grey image over the whole letter-size page.
struct GreyImage {
  int width = 0, height = 0;
  std::string pixels;  // width × height bytes, rows top to bottom
};
std::string image_pdf(const std::vector<const GreyImage*>& pages);

GreyImage read_pgm(const std::filesystem::path& path);

}  // namespace kestro::bench
