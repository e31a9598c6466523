/*
 * Copies the accepted documents of one SMB share into the vault. sync_nas_share reads the
 * credentials, makes a client, probes the logon, collects the whole file list and then reads,
 * extracts and stores the files one at a time. Every place has two spellings: client_path gives
 * the '/' form that the client takes, nas_walk_base the backslash form that error texts show.
 * Failures up to and including the listing of the walk base end the run, while a later folder or
 * file that fails is logged and passed over.
 */
#include "connector_nas/nas_source.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "connectors/sync_events.h"
#include "connectors/sync_times.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/extract_text.h"
#include "vault/vault_documents.h"

namespace kestro::connector_nas {
namespace {

// Without the dot, which is_accepted_nas_file puts in front. The extractor's kind is cut from the
// same names, so each entry must also be a kind it knows.
constexpr std::array<std::string_view, 7> kAcceptedExtensions = {"pdf", "docx", "txt", "md", "xlsx", "csv", "xls"};
// The count must exceed this: 100 characters still give the placeholder, 101 give the text.
constexpr std::size_t kMinDecodedCharacters = 100;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

std::string backslashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The client's path of a place below the walk base: the share, the
// sub-folder and the relative path joined by '/'.
std::string client_path(const connectors::NasCredentials& credentials, std::string_view sub_folder,
                        std::string_view relative) {
  // Share "docs", sub-folder "finance" and relative "sub/a.txt" give "docs/finance/sub/a.txt".
  // Empty parts add no slash, so the walk base itself is "docs/finance".
  std::string out = credentials.share;
  for (std::string_view part : {sub_folder, relative}) {
    if (part.empty()) continue;
    out += '/';
    out += part;
  }
  return out;
}

std::string joined(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

// Characters of decoded text that count towards the 100: everything but
// C0 controls, DEL and C1 controls.
std::size_t counted_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The floor of 1 keeps the loop moving should sequence_length give 0.
    const std::size_t length = std::max<std::size_t>(utf8::sequence_length(text, i), 1);
    const auto lead = static_cast<unsigned char>(text[i]);
    // The C1 test below needs only an upper bound, as the second byte of a sequence is at least
    // 0x80: C2 85 is a control, C2 A0 counts.
    bool control = lead < 0x20 || lead == 0x7f;
    // U+0080..U+009F are C2 80..C2 9F.
    if (lead == 0xc2 && length == 2) control = static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    count += control ? 0 : 1;
    i += length;
  }
  return count;
}

struct PendingFolder {
  std::string relative;  // below the walk base, '/'-separated; "" for the base
  int depth = 0;
};

}  // namespace

Result<connectors::NasCredentials> parse_nas_credentials(std::string_view credentials_json) {
  auto credentials = connectors::deserialize_nas_credentials(credentials_json);
  if (!credentials) return fail(fmt::format("Invalid NAS credentials JSON: {}", credentials.error().message));
  return credentials;
}

std::string nas_sub_folder(std::string_view root_path) {
  while (root_path.starts_with("//")) root_path.remove_prefix(2);
  // What comes before this slash is dropped as the host. "////nas01//a" has lost its leading pairs
  // by now, so "nas01//a" leaves "/a", and the loop below makes it "a". With one leading slash the
  // part before it is empty, so "/nas01/a" gives "nas01/a".
  const auto slash = root_path.find('/');
  if (slash == std::string_view::npos) return {};
  root_path.remove_prefix(slash + 1);
  while (root_path.starts_with('/')) root_path.remove_prefix(1);
  return std::string(root_path);
}

std::string nas_walk_base(const connectors::NasCredentials& credentials, std::string_view sub_folder) {
  std::string base = fmt::format("\\\\{}\\{}", credentials.host, credentials.share);
  if (!sub_folder.empty()) base += "\\" + backslashed(sub_folder);
  return base;
}

bool is_accepted_nas_file(std::string_view name) {
  // The dot is part of the test, so "pdf" alone is refused and ".md" alone is accepted.
  const std::string lower = lower_ascii(name);
  return std::any_of(kAcceptedExtensions.begin(), kAcceptedExtensions.end(),
                     [&](std::string_view extension) { return lower.ends_with(fmt::format(".{}", extension)); });
}

std::optional<std::int64_t> nas_instant(std::string_view modified_since) {
  auto time = connectors::parse_rfc3339_time(modified_since);
  if (!time) return std::nullopt;
  return time->time_since_epoch().count();
}

Result<std::vector<NasFile>> list_nas_files(SmbClient& client, const connectors::NasCredentials& credentials,
                                            std::string_view sub_folder, std::optional<std::int64_t> instant) {
  // Used as a stack, starting with the walk base: relative "" and depth 0.
  std::vector<PendingFolder> pending{PendingFolder{}};
  // Ids of folders listed or already waiting. They enter when a folder is found, so two links to
  // one target in the same listing queue it once.
  std::set<std::uint64_t> seen_folders;
  std::vector<NasFile> files;
  while (!pending.empty()) {
    // Taken out by value, because push_back below may move the vector's storage while this folder
    // is still in use.
    const PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    auto listing = client.list_folder(client_path(credentials, sub_folder, folder.relative));
    if (!listing) {
      // Only the walk base has an empty relative path. Its failure must end the run, or an
      // unreachable share would pass for an empty one.
      if (folder.relative.empty()) {
        return fail(fmt::format("Cannot read directory {}: {}", nas_walk_base(credentials, sub_folder),
                                listing.error().message));
      }
      // One unreadable folder must not fail every run for good.
      log::warn(kNasLogTarget, "[nas] Skipping folder {}: {}", folder.relative, listing.error().message);
      continue;
    }
    // The base was no entry of any listing, so its id is first known here; without this a link
    // back up to it would be walked. Zero means the server gave no id and must not be recorded.
    if (listing->folder_id != 0) seen_folders.insert(listing->folder_id);
    for (const SmbEntry& entry : listing->entries) {
      if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
      if (entry.folder) {
        // Over SMB2 a link shows as what it points to, with its target's id:
        // a folder already listed is a link or a loop, not walked again.
        if (entry.file_id != 0 && !seen_folders.insert(entry.file_id).second) continue;
        // Without ids a loop cannot be recognised, so depth ends it. Folders at depth 0 to 64 are
        // listed, and one at 64 queues no children of this sort.
        if (entry.file_id == 0 && folder.depth >= kMaxDepthWithoutIds) continue;
        pending.push_back(PendingFolder{joined(folder.relative, entry.name), folder.depth + 1});
        continue;
      }
      if (!is_accepted_nas_file(entry.name)) continue;
      // Times before 1970 count as 0. With instant 1000 a file written at 1000 is left out and one
      // at 1001 is taken.
      if (instant && std::max<std::int64_t>(entry.last_write, 0) <= *instant) continue;
      files.push_back(NasFile{joined(folder.relative, entry.name), entry.size});
    }
  }
  return files;
}

std::string connector_document_text(std::string_view kind, std::string_view title, std::string_view bytes) {
  auto extracted = extractor::extract_text(kind, extractor::ExtractSource(bytes), kNasTextCap);
  if (extracted) return std::move(extracted->text);
  // Invalid bytes become replacement characters, which count below: 100 letters and one byte FF
  // make 101, enough to keep the text.
  std::string decoded = utf8::to_valid(bytes);
  if (counted_characters(decoded) > kMinDecodedCharacters) return decoded;
  return fmt::format("[binary file: {}]", title);
}

namespace {

// The file's text, or why it could not be read (never its content).
Result<std::string> read_nas_file(SmbClient& client, const connectors::NasCredentials& credentials,
                                  std::string_view sub_folder, const NasFile& file) {
  const std::string full = fmt::format("{}\\{}", nas_walk_base(credentials, sub_folder), backslashed(file.path));
  // Judged by the listed size, so an oversized file costs no read. The same cap goes to read_file,
  // since the file may have grown after the listing.
  if (file.size > extractor::kMaxWholeFileBytes) {
    return fail(fmt::format("Cannot read {}: {}", full, kFileTooLargeText));
  }
  auto bytes =
      client.read_file(client_path(credentials, sub_folder, file.path), file.size, extractor::kMaxWholeFileBytes);
  if (!bytes) return fail(fmt::format("Cannot read {}: {}", full, bytes.error().message));
  return bytes;
}

// A refused logon fails the run for good before any folder is read: hourly
// retries of a wrong password would lock the account. Other failures of the
// share list are left to the walk.
Status check_logon(SmbClient& client, const connectors::NasCredentials& credentials) {
  auto shares = client.list_shares();
  // Only these two errno values count as a refusal; an error of another kind returns ok.
  if (!shares && (shares.error().kind == EACCES || shares.error().kind == EPERM)) {
    return fail(fmt::format("SMB auth failed: \\\\{}: {}", credentials.host, shares.error().message));
  }
  return ok();
}

}  // namespace

Result<std::uint64_t> sync_nas_share(const shell::AppHandle& app, const db::DbPool& pool,
                                     const connectors::ConnectorRecord& connector,
                                     const std::optional<std::string>& modified_since,
                                     const SmbClientFactory& make_client) {
  // Both credential checks come before the start event, so a connector that cannot even try to log
  // on emits no event.
  if (!connector.credentials_json) return fail("INVALID_CREDENTIALS: no NAS credentials stored");
  KESTRO_TRY(const connectors::NasCredentials credentials, parse_nas_credentials(*connector.credentials_json));
  // A time that does not parse gives no instant, and the run then takes all files rather than
  // none.
  const std::optional<std::int64_t> instant = modified_since ? nas_instant(*modified_since) : std::nullopt;
  const std::string sub_folder = nas_sub_folder(connector.root_path);
  connectors::emit_connector_sync_start(app, connector.id);

  auto client = make_client(
      SmbLogon{credentials.host, credentials.username, credentials.password, credentials.domain.value_or("")});
  if (!client) {
    return fail(
        fmt::format("Cannot read directory {}: {}", nas_walk_base(credentials, sub_folder), client.error().message));
  }
  // Must stay ahead of list_nas_files, whose failure text would otherwise hide a refused logon.
  KESTRO_TRY_STATUS(check_logon(**client, credentials));
  KESTRO_TRY(const std::vector<NasFile> files, list_nas_files(**client, credentials, sub_folder, instant));

  const std::uint64_t total = files.size();
  std::uint64_t indexed = 0;
  for (const NasFile& file : files) {
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the title.
    // "sub/data.CSV" gives the title "data.CSV" and the kind "csv". The list holds accepted names
    // only, so there is a dot to find.
    const std::string title = file.path.substr(file.path.rfind('/') + 1);
    const std::string kind = lower_ascii(title.substr(title.rfind('.') + 1));
    Status stored = ok();
    if (auto bytes = read_nas_file(**client, credentials, sub_folder, file); !bytes) {
      stored = fail(std::move(bytes).error());
    } else {
      stored = vault::store_connector_document(pool, connector.id, file.path, title,
                                               connector_document_text(kind, title, *bytes));
    }
    // Covers failed reads and failed stores alike. The file stays in total but not in indexed, so
    // the closing log line can read 2/4.
    if (!stored) {
      log::warn(kNasLogTarget, "[nas] Failed to index file {}: {}", file.path, stored.error().message);
      continue;
    }
    ++indexed;
    connectors::emit_connector_sync_progress(app, connector.id, indexed, total);
  }
  connectors::emit_connector_sync_complete(app, connector.id);
  log::info(kNasLogTarget, "[nas] Sync complete for connector {} — {}/{} files indexed", connector.id, indexed, total);
  return indexed;
}

}  // namespace kestro::connector_nas
