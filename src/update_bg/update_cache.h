// The one downloaded update package kept between its download and its
// installation, and the result file a failed installation leaves for the
// next start. Both live in the private runtime folder, formed anew on each
// call. Plain synchronous file operations without state of their own: they
// block, so callers run them on the blocking pool, holding the update state's
// cycle lock. Nothing here opens a file through a symbolic link.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::update_bg {

inline constexpr std::string_view kUpdateCacheFolder = "kestro-update";
inline constexpr std::string_view kInstallResultFileName = "kestro-update-result.txt";

inline constexpr std::string_view kUnexpectedVersion = "unexpected update version";
inline constexpr std::string_view kNotAPackage = "the update is not a .tar.zst package";
inline constexpr std::string_view kChangedOnDisk = "the downloaded update was changed on disk";

using Sha256 = std::array<std::uint8_t, 32>;

// The kept package: where it lies and the digest of its bytes at download.
struct KeptPackage {
  std::filesystem::path path;
  Sha256 sha256{};
};

// The private runtime folder joined with "kestro-update"; fails when the
// runtime folder cannot be made private.
Result<std::filesystem::path> update_cache_dir();
// The private runtime folder joined with "kestro-update-result.txt".
Result<std::filesystem::path> install_result_file();

// "KESTRO_" + version + "_x86_64.tar.zst"; a version that is empty or holds
// anything but ASCII letters, digits, "-" and "." is "unexpected update
// version".
Result<std::string> msi_file_name(std::string_view version);

// Keeps `bytes` (a zstd frame at least 8 bytes long) as the only file of the
// cache folder, which is emptied and made again (0700; the file 0600).
// A refused package or version leaves the disk untouched.
Result<KeptPackage> store_downloaded_msi(const std::filesystem::path& cache_dir, std::string_view version,
                                         std::string_view bytes);

// Checks the kept file against the digest taken when it was stored.
Status verify_cached_msi(const std::filesystem::path& msi_path, const Sha256& expected);

// The SHA-256 digest of a file, read through one 1 MiB buffer.
Result<Sha256> file_sha256(const std::filesystem::path& path);

// Removes the folder with everything in it; every failure is ignored.
void clear_update_cache(const std::filesystem::path& cache_dir);

// The exit code a failed installation left in the result file, or none
// (success codes 0, 1641, 3010, a text that is no 32-bit decimal number, or
// no readable UTF-8 file). The file is deleted once it was read as text.
std::optional<std::int32_t> take_last_install_result(const std::filesystem::path& result_file);

}  // namespace kestro::update_bg
