// The content test over any bytes, in memory and from an open file: it must
// never crash, hang or read past its input, and both sources agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor_formats/document_kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto from_memory = kestro::extractor::sniff_document_kind(bytes);
  const int fd = ::memfd_create("document", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const auto from_file = kestro::extractor::sniff_document_kind(kestro::extractor::OpenFile{fd});
    if (from_file != from_memory) std::abort();
    if (::lseek(fd, 0, SEEK_CUR) != 0) std::abort();
  }
  ::close(fd);
  kestro::extractor::is_indexable_kind(bytes.substr(0, 16));
  return 0;
}
