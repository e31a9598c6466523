/*
 * Keeps a downloaded package on disk and later proves that it is still the same one.
 * store_downloaded_msi checks header and version, empties and remakes the folder, writes the file
 * and returns its path with a digest; the caller holds on to both and passes them to
 * verify_cached_msi before installing. The result file is separate: take_last_install_result reads
 * it, deletes it and reports only codes that mean failure. The descriptor and digest wrappers
 * release their resources on each early return.
 */
#include "update_bg/update_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "shell/app_handle_paths.h"

namespace kestro::update_bg {
namespace fs = std::filesystem;

namespace {

// Every zstd frame starts with these four bytes.
constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
// The least length of a package. Only the first four bytes are compared; the other four just have
// to be there.
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kDigestBuffer = 1024 * 1024;
// A result file is one number and a line end; anything far longer is no result.
constexpr std::size_t kResultFileLimit = 64 * 1024;

// The length is tested first, so the comparison never reads past the end of a short input.
bool has_package_header(std::string_view head) {
  return head.size() >= kHeaderBytes && std::memcmp(head.data(), kZstdMagic, sizeof kZstdMagic) == 0;
}

std::string io_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links among the
// parent folders are still followed. O_CLOEXEC keeps the descriptor out of programs started
// meanwhile.
int open_read(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// Owns one SHA-256 computation: any number of update calls, then finish once. A context that
// cannot be set up ends in panic, so callers have no digest error to handle.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestCtx() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) panic("SHA-256 unavailable");
  }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
  Sha256 finish() {
    Sha256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
  }
};

Sha256 bytes_sha256(std::string_view bytes) {
  DigestCtx digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

// A whole signed 32-bit decimal number: an optional sign, then digits only.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  // std::from_chars takes a minus but no plus, so a plus is removed by hand. The test after it
  // refuses "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // An overflow such as 2147483648 sets ec, and a leftover as in "16 03" leaves ptr short of the
  // end; both count as no number.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return ascii::is_space(c) || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<fs::path> update_cache_dir() {
  KESTRO_TRY(fs::path dir, shell::runtime_dir());
  return dir / kUpdateCacheFolder;
}

Result<fs::path> install_result_file() {
  KESTRO_TRY(fs::path dir, shell::runtime_dir());
  return dir / kInstallResultFileName;
}

Result<std::string> msi_file_name(std::string_view version) {
  if (version.empty()) return fail(std::string(kUnexpectedVersion));
  // The accepted characters leave out path separators, so the version cannot lead the file name
  // out of the cache folder.
  for (char c : version) {
    if (!ascii::is_alnum(c) && c != '-' && c != '.') return fail(std::string(kUnexpectedVersion));
  }
  return "KESTRO_" + std::string(version) + "_x86_64.tar.zst";
}

Result<KeptPackage> store_downloaded_msi(const fs::path& cache_dir, std::string_view version, std::string_view bytes) {
  // Both checks of the input come before the folder is cleared, so a refused update does not cost
  // the user the package already kept.
  if (!has_package_header(bytes)) return fail(std::string(kNotAPackage));
  KESTRO_TRY(std::string name, msi_file_name(version));
  clear_update_cache(cache_dir);
  if (auto made = create_private_directories(cache_dir); !made) {
    return fail("temp folder: " + made.error().message);
  }
  // The folder must be ours and a real folder, not a link planted in its place.
  struct stat st {};
  // lstat describes the entry itself, so a link to a folder fails the S_ISDIR test instead of
  // passing as its target.
  if (::lstat(cache_dir.c_str(), &st) != 0) return fail("temp folder: " + io_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("temp folder: " + cache_dir.string() + " is not a private folder");
  }
  const fs::path path = cache_dir / name;
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0 || !write_all(out.fd, bytes)) return fail("write package: " + io_error(errno));
  // The digest is taken from the bytes in memory, not read back from the file, so verification
  // compares the disk with what was downloaded.
  return KeptPackage{path, bytes_sha256(bytes)};
}

Status verify_cached_msi(const fs::path& msi_path, const Sha256& expected) {
  char head[kHeaderBytes];
  {
    Fd in(open_read(msi_path));
    if (in.fd < 0) return fail("the downloaded update is gone (" + io_error(errno) + ")");
    std::size_t got = 0;
    // read may deliver fewer bytes than asked for, so the loop goes on until eight are there. The
    // end of the file before that means a cut file, and a signal merely repeats the read.
    while (got < kHeaderBytes) {
      const ssize_t n = ::read(in.fd, head + got, kHeaderBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("the downloaded update is gone (" + io_error(errno) + ")");
      if (n == 0) return fail(std::string("the downloaded update is gone (failed to fill whole buffer)"));
      got += static_cast<std::size_t>(n);
    }
  }
  // A wrong header is refused without reading the whole file; the digest below then covers all the
  // bytes, these eight included.
  if (!has_package_header(std::string_view(head, kHeaderBytes))) return fail(std::string(kChangedOnDisk));
  auto digest = file_sha256(msi_path);
  if (!digest) return fail("read update: " + digest.error().message);
  if (*digest != expected) return fail(std::string(kChangedOnDisk));
  return ok();
}

Result<Sha256> file_sha256(const fs::path& path) {
  Fd in(open_read(path));
  if (in.fd < 0) return fail(io_error(errno));
  std::vector<char> buffer(kDigestBuffer);
  DigestCtx digest;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    // An interrupted read is repeated and has not consumed anything, so the digest sees each block
    // once.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.finish();
}

void clear_update_cache(const fs::path& cache_dir) {
  std::error_code ignored;
  // The overload with an error code reports failures there instead of throwing, and a missing
  // folder is no failure at all.
  fs::remove_all(cache_dir, ignored);
}

std::optional<std::int32_t> take_last_install_result(const fs::path& result_file) {
  auto text = read_file_no_follow(result_file, kResultFileLimit);
  // A file that cannot be read or is not UTF-8 is left in place, because this return comes before
  // the removal.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::error_code ignored;
  // Removed before the text is parsed, so that a code is reported at one start only and an
  // unreadable number does not come back at each start.
  fs::remove(result_file, ignored);
  auto code = parse_exit_code(trimmed(*text));
  // 0, 1641 and 3010 stand for success here and give no result; 1603 or -1 is passed on.
  if (!code || *code == 0 || *code == 1641 || *code == 3010) return std::nullopt;
  return code;
}

}  // namespace kestro::update_bg
