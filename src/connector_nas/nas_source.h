// The network-share source of connector runs: reads a share's documents of
// seven kinds over SMB, extracts their text and stores them as the
// connector's documents, with the start, progress and complete events.
//
// Blocking throughout (SMB calls, extraction, statements): the sync run
// calls it on a blocking-pool thread. Failures are the texts the run
// records; no credential and no file content reaches a log line, an error
// or an event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connector_nas/smb_client.h"
#include "connectors/connector_record.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::connector_nas {

inline constexpr std::string_view kNasLogTarget = "kestro_desktop::connector_nas";
// The extractor's cap on the text of one document.
inline constexpr std::uint64_t kNasTextCap = 2'500'000;
// Folders of a server without file ids are walked this many levels below
// the walk base at most.
inline constexpr int kMaxDepthWithoutIds = 64;

// "Invalid NAS credentials JSON: {reader's message}" when unreadable.
Result<connectors::NasCredentials> parse_nas_credentials(std::string_view credentials_json);

// The folder inside the share that a connector's root_path selects:
// "//nas01/finance/2024" gives "finance/2024", "//nas01" and "\\nas01\docs"
// give "".
std::string nas_sub_folder(std::string_view root_path);

// "\\host\share" and, for a sub-folder, "\sub\folder".
std::string nas_walk_base(const connectors::NasCredentials& credentials, std::string_view sub_folder);

// True for a name whose lower-cased form ends in ".pdf", ".docx", ".txt",
// ".md", ".xlsx", ".csv" or ".xls".
bool is_accepted_nas_file(std::string_view name);

// Whole seconds since 1970 of an RFC 3339 time; none when it does not parse.
std::optional<std::int64_t> nas_instant(std::string_view modified_since);

// One file of the walk: its path below the walk base with '/' and the size
// the listing gave.
struct NasFile {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const NasFile&, const NasFile&) = default;
};

// Depth first, last found folder first, entries in the server's order;
// files written strictly after `instant` when one is given. A folder whose
// id was already listed is not walked again (links and loops). A folder
// below the base that cannot be listed is skipped with a warning; the base
// failing is "Cannot read directory {base}: {reason}".
Result<std::vector<NasFile>> list_nas_files(SmbClient& client, const connectors::NasCredentials& credentials,
                                            std::string_view sub_folder, std::optional<std::int64_t> instant);

// The stored content of a file: the extractor's text (even empty); when it
// fails, the bytes decoded leniently as UTF-8 if they hold more than 100
// counted characters (controls not counted), else "[binary file: {title}]".
std::string connector_document_text(std::string_view kind, std::string_view title, std::string_view bytes);

using SmbClientFactory = std::function<Result<std::unique_ptr<SmbClient>>(const SmbLogon&)>;

// One run of the source; the number of documents stored.
Result<std::uint64_t> sync_nas_share(const shell::AppHandle& app, const db::DbPool& pool,
                                     const connectors::ConnectorRecord& connector,
                                     const std::optional<std::string>& modified_since,
                                     const SmbClientFactory& make_client = make_smb_client);

}  // namespace kestro::connector_nas
