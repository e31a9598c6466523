// open_vault_file: opens the file behind a search hit or a citation, but
// only a file the vault knows (the exact path of a live document, or a file
// fetched from a paired computer into the receive folder), and only while
// that path is still a regular file reached through no symbolic link (the
// received one walked from the descriptor of the checked receive folder). Types on the
// openable list (core/openable-extensions.json: types whose usual handler
// only views them) open in their default application; every other file is
// only shown in the file manager, so a click can never start a program or
// a script. A PDF with a page from 2 on opens at that page when its default
// application is a viewer whose page option we know.
//
// Blocking (a pooled statement, file-system checks, the launcher's calls);
// the command runs it on the blocking pool. Nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "platform/file_launcher.h"
#include "shell/dispatch.h"

namespace kestro::open_file {

inline constexpr std::string_view kNotInVault = "KESTRO only opens files from your vault.";
inline constexpr std::string_view kFileGone = "This file is no longer on this computer.";
inline constexpr std::string_view kReceiveFolderName = "kestro_p2p_recv";

// The compiled-in openable list.
struct Openable {
  std::vector<std::string> extensions;
};

constexpr auto json_fields(json::Tag<Openable>) {
  return json::record<Openable>("Openable", json::field("extensions", &Openable::extensions));
}

// The openable set, read from the compiled-in list once per process (safe
// against two first uses); the entries lower-cased. A list that does not
// parse stops the program at the first use.
const std::unordered_set<std::string>& load_openable_extensions();

// The text after the last dot of the path's file name; empty for a name
// without a dot, a name whose only dot leads, "..", or a name that is not
// valid UTF-8.
std::string file_extension(std::string_view path);

// Whether the lower-cased extension is in the openable set.
bool is_openable(std::string_view path);

// Whether `path` lies in `folder`, comparing the components of both made
// canonical (links resolved); false when either cannot be made canonical.
bool is_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// <runtime folder>/kestro_p2p_recv when it is a real folder (not a link)
// owned by this user; nothing otherwise.
std::optional<std::filesystem::path> receive_folder();

// The arguments that open `path` at `page` in the PDF application
// `executable`, chosen by its file name; nothing for an application whose
// page option we do not know (or a browser given a relative path).
std::optional<std::vector<std::string>> pdf_page_arguments(std::string_view executable, std::string_view path,
                                                           std::uint32_t page);

// Starts the default PDF application at the page; answers whether one was
// started (a failed start is logged as a warning).
bool open_with_default_app(platform::FileLauncher& launcher, const std::string& path, std::uint32_t page);

// The command's body: "opened" or "revealed", or the refusal / the system's
// error text.
Result<std::string> open_vault_file(const db::DbPool& pool, platform::FileLauncher& launcher,
                                    const std::optional<std::filesystem::path>& receive, const std::string& path,
                                    std::optional<std::uint32_t> page);

// open_vault_file, with the launcher from the managed state (the desktop's
// when none is managed).
Status register_open_file_commands(shell::CommandRegistry& registry);

}  // namespace kestro::open_file
