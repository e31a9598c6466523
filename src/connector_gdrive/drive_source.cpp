/*
 * Copies the text of the supported files below a Google Drive folder into the vault.
 * sync_gdrive_folder first walks the folder tree to a complete file list, then downloads the files
 * one after another, turns each body into text and stores it. Listings and downloads both go
 * through drive_authorized_get, which takes its token from the shared DriveTokenSource and renews
 * it once after a 401. A failed listing ends the run, while a file that fails is logged and left
 * out of the count.
 */
#include "connector_gdrive/drive_source.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "backend/local_secret.h"
#include "base/cancel.h"
#include "base/log.h"
#include "base/utf8.h"
#include "connector_gdrive/gdrive_replies.h"
#include "connectors/sync_events.h"
#include "endpoints/endpoints.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/extract_text.h"
#include "net/http_client.h"
#include "vault/vault_documents.h"

namespace kestro::connector_gdrive {
namespace {

constexpr std::string_view kFilesPath = "/drive/v3/files";
// Drive sends back only the fields named here. Without nextPageToken in the list, a long folder
// would seem to end after its first page.
constexpr std::string_view kListFields = "nextPageToken,files(id,name,mimeType)";
constexpr std::string_view kPageSize = "1000";
constexpr std::string_view kTokenPath = "/api/google/drive/token";
// Replies above this fail their file rather than exhaust memory.
constexpr std::size_t kMaxDriveBodyBytes = extractor::kMaxWholeFileBytes;
// The count must be above this: a body with exactly 50 letters and digits still becomes the
// placeholder.
constexpr std::size_t kMinLettersAndDigits = 50;

// With an export type, the file is a Google document that must be converted on download; without
// one, its bytes are fetched as they are.
struct DriveType {
  std::string_view mime_type;
  std::optional<std::string_view> export_type;
};
// Doubles as the list of accepted types: a file whose type is not here is never downloaded.
constexpr std::array<DriveType, 9> kDriveTypes = {{
    {"application/vnd.google-apps.document", "application/pdf"},
    {"application/vnd.google-apps.spreadsheet", "text/csv"},
    {"application/vnd.google-apps.presentation", "application/pdf"},
    {"application/pdf", std::nullopt},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", std::nullopt},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", std::nullopt},
    {"application/vnd.ms-excel", std::nullopt},
    {"text/plain", std::nullopt},
    {"text/markdown", std::nullopt},
}};

// Matches the exact type, without parameters or case folding. The pointer leads into the constant
// table, so it stays valid; null means unsupported.
const DriveType* drive_type(std::string_view mime_type) {
  for (const DriveType& type : kDriveTypes) {
    if (type.mime_type == mime_type) return &type;
  }
  return nullptr;
}

// Every byte but the unreserved ones as %XX, for query values and path
// segments alike.
std::string url_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The character functions take an unsigned value; a negative char, as in the bytes of "é",
    // would be undefined behaviour.
    const auto byte = static_cast<unsigned char>(c);
    // A slash is escaped as well, so an id stays one path segment: "a b/é" becomes
    // "a%20b%2F%C3%A9".
    const bool unreserved = std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    out += unreserved ? std::string(1, c) : fmt::format("%{:02X}", byte);
  }
  return out;
}

// A value inside the Drive query language's single quotes.
std::string quoted_in_query(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // The backslash needs escaping too, or a value ending in one would escape the closing quote.
    // "it's" becomes "it\'s".
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Works byte by byte and so keeps the length, which web_address_host relies on when it uses the
// result's size as an offset into the original.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts code points, not bytes, so a letter of several bytes counts once.
std::size_t letters_and_digits(std::string_view text) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // Moves i forward itself, which is why the loop has no step, and gives a negative c for
    // malformed bytes; those are passed over.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 &&
        (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)) {
      ++count;
    }
  }
  return count;
}

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::string backend_base_url() {
  const char* value = std::getenv(endpoints::kBackendUrlVar);
  // Read again at each call; a value that is not valid UTF-8 is ignored in favour of the default.
  if (value != nullptr && utf8::is_valid(value)) return value;
  return std::string(endpoints::kDefaultBackendUrl);
}

// Returns a view into `address`, which must outlive it. The part "user@host:8080" gives "host";
// the case of the host is kept.
std::optional<std::string_view> web_address_host(std::string_view address) {
  // Without a colon the whole text is taken as the scheme, and the test for "://" then rejects it.
  const std::string scheme = lower_ascii(address.substr(0, address.find(':')));
  if ((scheme != "http" && scheme != "https") || !address.substr(scheme.size()).starts_with("://")) {
    return std::nullopt;
  }
  const std::string_view rest = address.substr(scheme.size() + 3);
  // Cut off before the search for '@', so that an '@' in the path or query is not taken for the
  // end of a user name.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With no '@', rfind gives npos, and npos + 1 wraps to 0, which keeps the whole authority.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  // A bracketed IPv6 host has colons of its own, so it ends at the bracket and not at the first
  // colon. A missing ']' gives an empty host through the same wrap to 0.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

Result<std::string> drive_api_base_url() { return endpoints::google_drive_url(); }

bool is_supported_drive_mime_type(std::string_view mime_type) { return drive_type(mime_type) != nullptr; }

// Nothing means either a direct download or an unsupported type; is_supported_drive_mime_type
// tells the two apart.
std::optional<std::string_view> drive_export_type(std::string_view mime_type) {
  const DriveType* type = drive_type(mime_type);
  return type ? type->export_type : std::nullopt;
}

// Gets the text in three steps: the extractor with a hint for the kind of file, then the bytes
// decoded as UTF-8 if they hold enough letters and digits, then a placeholder naming the file.
// There is no error result, so any downloaded file ends up with some text.
std::string drive_document_text(std::string_view mime_type, std::string_view name, std::string_view bytes) {
  std::string hint;
  if (auto export_type = drive_export_type(mime_type)) {
    // An export's kind is known; its title (often without an extension)
    // would hide a short Sheet's CSV text.
    hint = std::string(export_type->substr(export_type->rfind('/') + 1));
  } else if (mime_type.size() >= 5 && mime_type.starts_with("text/")) {
    hint = std::string(mime_type.substr(mime_type.rfind('/') + 1));
    // The extractor knows text kinds by their file extensions; without
    // these a short note would be kept as "[binary file: …]".
    if (hint == "plain") hint = "txt";
    if (hint == "markdown") hint = "md";
  } else {
    // "Report.PDF" gives "pdf"; a name without a dot is used whole, in lower case.
    const std::size_t dot = name.rfind('.');
    hint = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  }
  auto extracted = extractor::extract_text(hint, extractor::ExtractSource(bytes), kDriveTextCap);
  if (extracted) return std::move(extracted->text);
  std::string decoded = utf8::to_valid(bytes);
  // Few letters and digits suggest binary data, which would only fill the vault with noise.
  if (letters_and_digits(decoded) > kMinLettersAndDigits) return decoded;
  return fmt::format("[binary file: {}]", name);
}

std::string drive_query_text(std::string_view folder_id, const std::optional<std::string>& modified_since) {
  std::string query = fmt::format("'{}' in parents and trashed = false", quoted_in_query(folder_id));
  if (modified_since) {
    // Folders are exempt from the time filter: a file can change while the folder above it keeps
    // its old time, and the walk would then never reach that file.
    query +=
        fmt::format(" and (mimeType = '{}' or modifiedTime > '{}')", kFolderMimeType, quoted_in_query(*modified_since));
  }
  return query;
}

// ---------------------------------------------------------------------------
// Tokens

struct DriveTokenSource::Impl {
  explicit Impl(const shell::AppHandle& handle)
      : app(handle), client(net::HttpClientOptions{.scheduler = &handle.runtime().scheduler()}) {}

  shell::AppHandle app;
  net::HttpClient client;
  std::mutex slot;  // held across a whole backend request
  // Empty before the first fetch and after clear_drive_token; expires_at means something only
  // while this is set.
  std::optional<std::string> token;
  // In Unix seconds, the unit of unix_seconds, which it is compared with.
  std::int64_t expires_at = 0;
};

DriveTokenSource::DriveTokenSource(const shell::AppHandle& app) : impl_(std::make_unique<Impl>(app)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
DriveTokenSource::~DriveTokenSource() = default;

Result<std::string> fetch_drive_token(DriveTokenSource& source) {
  DriveTokenSource::Impl& impl = source.impl();
  // Callers that arrive during a backend request wait here and then find the new token in the
  // slot, instead of sending requests of their own.
  std::lock_guard lock(impl.slot);
  const std::int64_t now = unix_seconds(impl.app.runtime().clock());
  // The cached token is used only while more than kTokenMarginSeconds remain, so it does not run
  // out in the middle of a request.
  if (impl.token && impl.expires_at - now > kTokenMarginSeconds) return *impl.token;

  net::HttpRequest request = net::get(backend_base_url() + std::string(kTokenPath), kTokenRequestTimeout);
  request.headers.emplace_back(backend::kLocalHeader, *backend::local_secret(impl.app));
  auto reply = impl.client.fetch(std::move(request));
  // None of the failures from here on touch the slot, so the next caller simply tries the backend
  // again.
  if (!reply) return fail("Token request failed: " + reply.error().message);
  if (reply->status == 409) return fail(std::string(kAuthExpired));
  if (!reply->success()) return fail("Token endpoint error: " + net::status_text(reply->status));
  auto parsed = deserialize_token_response(reply->body);
  if (!parsed) return fail("Token parse error: " + parsed.error().message);
  // A reply can succeed and still carry no token; its own error text is passed on when it has one.
  if (!parsed->access_token) return fail(parsed->error.value_or(std::string(kAuthExpired)));

  // Counts from the time taken before the request, so a slow reply makes the token expire early
  // here and not late.
  std::int64_t expires_at = now + kDefaultTokenLifetimeSeconds;
  if (parsed->expires_at) {
    // Accepts seconds or milliseconds and tells them apart by size: 1,700,000,000,000 is divided
    // down to 1,700,000,000, while 1,700,000,000 is kept as it is.
    expires_at = *parsed->expires_at >= 100'000'000'000 ? *parsed->expires_at / 1000 : *parsed->expires_at;
  }
  impl.token = std::move(parsed->access_token);
  impl.expires_at = expires_at;
  return *impl.token;
}

// Waits for a token request in progress, since that holds the same lock. The old expiry may stay,
// because the token is tested first.
void clear_drive_token(DriveTokenSource& source) {
  DriveTokenSource::Impl& impl = source.impl();
  std::lock_guard lock(impl.slot);
  impl.token.reset();
}

// ---------------------------------------------------------------------------
// Drive requests

namespace {

// Chooses how a request is timed: a listing has one limit for the whole exchange, a body only a
// limit on silence.
enum class Reply { kListing, kBody };

// What one sync run shares between its requests. It refers to the caller's app and token source,
// so it must not outlive the call.
struct Walk {
  const shell::AppHandle& app;
  DriveTokenSource& tokens;
  std::string base_url;
  net::HttpClient client;
};

// A body request that fails once no byte has arrived for kStallTimeout, the
// wait starting anew with each piece received.
Result<net::HttpResponse> fetch_unless_stalled(Walk& walk, net::HttpRequest request) {
  // Shared between the fetching thread, the chunk callback and the timer, with mu guarding the
  // other fields.
  struct Watch {
    std::mutex mu;
    TimerId timer = 0;
    bool stalled = false;
    bool finished = false;
    std::string body;
  };
  Scheduler& scheduler = walk.app.runtime().scheduler();
  // Owned jointly because a timer callback that has already started may still use it after this
  // function returns.
  auto watch = std::make_shared<Watch>();
  // Copied out because the request is moved into fetch below; the timer stops the transfer through
  // this copy.
  const CancelToken cancel = request.cancel;
  // Replaces the running timer with a new one. The caller must hold watch->mu, which guards the
  // timer id.
  auto arm = [watch, cancel, &scheduler] {
    if (watch->timer != 0) scheduler.cancel(watch->timer);
    watch->timer = scheduler.call_after(kStallTimeout, [watch, cancel] {
      {
        std::lock_guard lock(watch->mu);
        if (watch->finished) return;
        watch->stalled = true;
      }
      // Called after the lock is released, so that nothing the cancellation sets off can block on
      // the same mutex.
      cancel.cancel();
    });
  };
  {
    std::lock_guard lock(watch->mu);
    // The first wait starts before the request is sent, so a server that never answers counts as
    // stalled too.
    arm();
  }
  request.on_chunk = [watch, arm](const net::HttpResponse&, std::string_view chunk) {
    std::lock_guard lock(watch->mu);
    watch->body.append(chunk);
    arm();
    return true;
  };
  auto reply = walk.client.fetch(std::move(request));
  std::lock_guard lock(watch->mu);
  // Set under the lock before the timer is cancelled: a callback already waiting for the lock then
  // sees it and leaves the token alone.
  watch->finished = true;
  scheduler.cancel(watch->timer);
  // Checked before the reply, because a stall reaches fetch as a cancellation, whose own message
  // would hide the real cause.
  if (watch->stalled) {
    return fail(fmt::format("Drive API request failed: no data received for {} s", kStallTimeout.count()));
  }
  if (!reply) return fail("Drive API request failed: " + reply.error().message);
  // The pieces were gathered by on_chunk, so the body is put into the reply here for callers to
  // read as usual.
  reply->body = std::move(watch->body);
  return reply;
}

// One Drive request with the run's token; a 401 empties the token slot and
// sends the request once more with a fresh token.
Result<net::HttpResponse> drive_authorized_get(Walk& walk, const std::string& url, Reply kind) {
  bool retried = false;
  for (;;) {
    KESTRO_TRY(const std::string token, fetch_drive_token(walk.tokens));
    // A body gets no overall limit, as a large file may rightly take long; fetch_unless_stalled
    // watches it instead.
    net::HttpRequest request = net::get(url, kind == Reply::kListing ? kListingTimeout : Duration::zero());
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.max_body_bytes = kMaxDriveBodyBytes;
    // The token goes to the Drive host only.
    request.same_origin_redirects_only = true;
    Result<net::HttpResponse> reply =
        kind == Reply::kBody ? fetch_unless_stalled(walk, std::move(request)) : walk.client.fetch(std::move(request));
    if (!reply) {
      // The error from fetch_unless_stalled already has the prefix that the next line adds for
      // listings.
      if (kind == Reply::kBody) return reply;
      return fail("Drive API request failed: " + reply.error().message);
    }
    if (reply->status == 401) {
      // A second 401 came with a token fetched after the slot was emptied, so another round would
      // not help.
      if (retried) return fail(std::string(kAuthExpired));
      // Without this the next round would get the same rejected token from the cache.
      clear_drive_token(walk.tokens);
      retried = true;
      continue;
    }
    if (reply->success()) return reply;
    return fail("Drive API error: " + net::status_text(reply->status));
  }
}

std::string listing_url(const Walk& walk, const std::string& query, const std::optional<std::string>& page_token) {
  std::string url = fmt::format("{}{}?q={}&fields={}&pageSize={}", walk.base_url, kFilesPath, url_escaped(query),
                                url_escaped(kListFields), kPageSize);
  // Added to the same query as the first page, since a Drive page token belongs to the query that
  // produced it.
  if (page_token) url += "&pageToken=" + url_escaped(*page_token);
  return url;
}

std::string content_url(const Walk& walk, const DriveFile& file) {
  const std::string path = fmt::format("{}{}/{}", walk.base_url, kFilesPath, url_escaped(file.id));
  if (auto export_type = drive_export_type(file.mime_type)) {
    return fmt::format("{}/export?mimeType={}", path, url_escaped(*export_type));
  }
  // Without alt=media Drive answers with the file's metadata instead of its content.
  return path + "?alt=media";
}

// Every accepted file below `folder_id`, depth first (the folder listed last
// is walked first). A folder is listed once per walk however often it is
// reached, and a folder whose page token comes back twice ends the walk, so
// a looping tree or a looping listing cannot keep the walk going for ever.
Result<std::vector<DriveFile>> collect_files(Walk& walk, std::string_view folder_id,
                                             const std::optional<std::string>& modified_since) {
  // An explicit stack instead of recursion, so deeply nested folders cannot exhaust the call
  // stack.
  std::vector<std::string> stack{std::string(folder_id)};
  std::set<std::string> listed;
  std::vector<DriveFile> files;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    // The check is made when a folder is taken off the stack, so one reached by two routes may be
    // pushed twice but is listed once.
    if (!listed.insert(folder).second) continue;
    const std::string query = drive_query_text(folder, modified_since);
    std::optional<std::string> page_token;
    // Starts empty for each folder; only a token repeated within one listing counts as a loop.
    std::set<std::string> seen_tokens;
    for (;;) {
      KESTRO_TRY(const net::HttpResponse reply,
                 drive_authorized_get(walk, listing_url(walk, query, page_token), Reply::kListing));
      auto page = deserialize_file_list_response(reply.body);
      if (!page) return fail("Drive API parse error: " + page.error().message);
      for (DriveFile& item : page->files) {
        if (item.mime_type == kFolderMimeType) {
          stack.push_back(std::move(item.id));
        } else if (is_supported_drive_mime_type(item.mime_type)) {
          // Items of other types are dropped without a message and do not count towards the total.
          files.push_back(std::move(item));
        }
      }
      if (!page->next_page_token) break;
      if (!seen_tokens.insert(*page->next_page_token).second) return fail(std::string(kRepeatedPageToken));
      page_token = std::move(page->next_page_token);
    }
  }
  return files;
}

Status store_file(Walk& walk, const db::DbPool& pool, std::string_view connector_id, const DriveFile& file) {
  // Holds the whole body in memory until its text has been stored, which is why requests carry a
  // size limit.
  KESTRO_TRY(const net::HttpResponse reply, drive_authorized_get(walk, content_url(walk, file), Reply::kBody));
  return vault::store_connector_document(pool, connector_id, file.id, file.name,
                                         drive_document_text(file.mime_type, file.name, reply.body));
}

}  // namespace

Result<std::uint64_t> sync_gdrive_folder(const shell::AppHandle& app, const db::DbPool& pool,
                                         std::string_view connector_id, std::string_view folder_id,
                                         DriveTokenSource& tokens, const std::optional<std::string>& modified_since) {
  connectors::emit_connector_sync_start(app, connector_id);
  KESTRO_TRY(std::string base_url, drive_api_base_url());
  Walk walk{app, tokens, std::move(base_url),
            net::HttpClient(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()})};
  // The list is complete before the first download, so the total in the progress events stays
  // fixed.
  KESTRO_TRY(const std::vector<DriveFile> files, collect_files(walk, folder_id, modified_since));

  const std::uint64_t total = files.size();
  std::uint64_t indexed = 0;
  for (const DriveFile& file : files) {
    // One bad file must not stop the others, whether its download or its storing failed.
    if (Status stored = store_file(walk, pool, connector_id, file); !stored) {
      log::warn(kGdriveLogTarget, "[gdrive] Failed to index file {} ({}): {}", file.name, file.id,
                stored.error().message);
      continue;
    }
    ++indexed;
    // Sent only for stored files: with 5 files and 2 failures, the last event reads 3 of 5.
    connectors::emit_connector_sync_progress(app, connector_id, indexed, total);
  }
  // Sent even when some files failed; the returned count is what tells the caller how many were
  // stored.
  connectors::emit_connector_sync_complete(app, connector_id);
  log::info(kGdriveLogTarget, "[gdrive] Sync complete for connector {} — {}/{} files indexed", connector_id, indexed,
            total);
  return indexed;
}

}  // namespace kestro::connector_gdrive
