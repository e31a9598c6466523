/*
 * Turns a request's JSON text into one of two variants and back. Reading goes from read_request
 * through the Codec, which opens the record and picks the object or the array form; both take the
 * tag through read_request_variant and a member that follows it through read_member. In an object
 * the tag may come late, so a member met earlier is parked as a generic value and converted by
 * take_held once the object is closed. Errors carry the reader's position at the moment they are
 * made, so the order of reading and checking shapes the reported column.
 */
#include "peer_sync/sync_request.h"

#include <optional>
#include <utility>

namespace kestro::peer_sync {
namespace {

constexpr std::string_view kSyncTag = "sync";
constexpr std::string_view kFileRequestTag = "file_request";
constexpr std::string_view kChanges = "changes";
constexpr std::string_view kSourcePath = "source_path";
// The array form's name in length refusals: the tag and one member.
constexpr std::string_view kArrayFormName = "Request";
constexpr std::size_t kArrayFormLength = 2;

// Whatever is not kSync counts as the file request, here and in the two functions below, so a
// third variant needs a branch in each.
std::string_view member_of(RequestVariant variant) { return variant == RequestVariant::kSync ? kChanges : kSourcePath; }

// The variant's member where the reader stands.
Status read_member(json::Reader& r, RequestVariant variant, Request& out) {
  // Each branch fills a local first, so `out` stays as it was when the value is refused.
  if (variant == RequestVariant::kSync) {
    SyncRequest sync;
    KESTRO_TRY_STATUS(json::Codec<json::Array>::read(r, sync.changes));
    out = std::move(sync);
  } else {
    FileRequest file;
    KESTRO_TRY_STATUS(r.read_string(file.source_path));
    out = std::move(file);
  }
  return ok();
}

// A member read before the tag, checked once the variant is known.
Status take_held(json::Reader& r, RequestVariant variant, json::Value held, Request& out) {
  if (variant == RequestVariant::kSync) {
    // For {"changes":5,"msg_type":"sync"} there is no array to take, and the error points at
    // column 31, the closing brace, because the object has been read to its end by now.
    json::Array* items = held.if_array();
    if (items == nullptr) {
      return fail(r.error_here(json::text::invalid_type(json::describe(held), "a sequence")));
    }
    out = SyncRequest{std::move(*items)};
  } else {
    const std::string* path = held.if_string();
    if (path == nullptr) {
      return fail(r.error_here(json::text::invalid_type(json::describe(held), "a string")));
    }
    out = FileRequest{*path};
  }
  return ok();
}

// Takes members in the order they come and settles what is missing after the closing brace. A
// failure can follow after `out` was already filled, for instance on a repeated member, so `out`
// counts only on success.
Status read_object_form(json::Reader& r, Request& out) {
  std::optional<RequestVariant> variant;
  std::optional<json::Value> held_changes;
  std::optional<json::Value> held_path;
  bool have_member = false;
  for (;;) {
    KESTRO_TRY(auto key, r.next_key());
    if (!key) break;
    if (*key == kRequestTag) {
      if (variant) return fail(r.duplicate_field(kRequestTag));
      KESTRO_TRY(RequestVariant read, read_request_variant(r));
      variant = read;
      continue;
    }
    const bool is_changes = *key == kChanges;
    if (!is_changes && *key != kSourcePath) {
      KESTRO_TRY_STATUS(r.skip_value());
      continue;
    }
    const std::string_view name = is_changes ? kChanges : kSourcePath;
    std::optional<json::Value>& held = is_changes ? held_changes : held_path;
    // Until the tag is known either name may prove to be the member, so both are kept, each once,
    // with their types unchecked.
    if (!variant) {
      if (held) return fail(r.duplicate_field(name));
      held.emplace();
      KESTRO_TRY_STATUS(r.read_value(*held));
    } else if (member_of(*variant) != name) {
      KESTRO_TRY_STATUS(r.skip_value());
    } else {
      // `held` catches a member that came before the tag and again after it; have_member catches
      // two after it.
      if (have_member || held) return fail(r.duplicate_field(name));
      KESTRO_TRY_STATUS(read_member(r, *variant, out));
      have_member = true;
    }
  }
  KESTRO_TRY_STATUS(r.close_object());
  if (!variant) return fail(r.missing_field(kRequestTag));
  if (have_member) return ok();
  std::optional<json::Value>& held = *variant == RequestVariant::kSync ? held_changes : held_path;
  if (!held) return fail(r.missing_field(member_of(*variant)));
  return take_held(r, *variant, std::move(*held), out);
}

// Here the tag has to come first, so nothing is parked. close_array refuses a third element:
// ["sync",[],1] fails with "trailing characters".
Status read_array_form(json::Reader& r, Request& out) {
  KESTRO_TRY(bool has_tag, r.next_element());
  if (!has_tag) return fail(r.short_record(0, kArrayFormName, kArrayFormLength));
  KESTRO_TRY(RequestVariant variant, read_request_variant(r));
  KESTRO_TRY(bool has_member, r.next_element());
  if (!has_member) return fail(r.short_record(1, kArrayFormName, kArrayFormLength));
  KESTRO_TRY_STATUS(read_member(r, variant, out));
  return r.close_array();
}

}  // namespace

Result<RequestVariant> read_request_variant(json::Reader& reader) {
  // Read whole, so that a value of another type is described in the refusal.
  json::Value tag;
  KESTRO_TRY_STATUS(reader.read_value(tag));
  const std::string* text = tag.if_string();
  if (text == nullptr) {
    return fail(reader.error_here(json::text::invalid_type(json::describe(tag), "variant identifier")));
  }
  if (*text == kSyncTag) return RequestVariant::kSync;
  if (*text == kFileRequestTag) return RequestVariant::kFileRequest;
  return fail(reader.error_here("unknown variant `" + *text + "`, expected `" + std::string(kSyncTag) + "` or `" +
                                std::string(kFileRequestTag) + "`"));
}

Result<Request> read_request(std::string_view text) { return json::read<Request>(text); }

std::string write_request(const Request& request) { return json::write(request); }

}  // namespace kestro::peer_sync

namespace kestro::json {

Status Codec<peer_sync::Request>::read(Reader& r, peer_sync::Request& out) {
  KESTRO_TRY(Reader::Form form, r.open_record(peer_sync::kArrayFormName));
  return form == Reader::Form::kObject ? peer_sync::read_object_form(r, out) : peer_sync::read_array_form(r, out);
}

void Codec<peer_sync::Request>::write(Writer& w, const peer_sync::Request& v) {
  w.begin_object();
  w.key(peer_sync::kRequestTag);
  if (const auto* sync = std::get_if<peer_sync::SyncRequest>(&v)) {
    w.string_value(peer_sync::kSyncTag);
    w.key(peer_sync::kChanges);
    Codec<Array>::write(w, sync->changes);
  } else {
    // With two alternatives this must be the file request; a third one would make std::get throw
    // here.
    const auto& file = std::get<peer_sync::FileRequest>(v);
    w.string_value(peer_sync::kFileRequestTag);
    w.key(peer_sync::kSourcePath);
    w.string_value(file.source_path);
  }
  w.end_object();
}

}  // namespace kestro::json
