#include "llm/model_manager/model_settings.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "config/config_store.h"
#include "db/db_startup.h"
#include "gpu/gpu.h"

namespace kestro::endpoints {

constexpr auto json_fields(json::Tag<ChatModelOffer>) {
  using T = ChatModelOffer;
  return json::record<T>("ChatModelOffer", json::field("name", &T::name), json::field("label", &T::label),
                         json::field("download_bytes", &T::download_bytes),
                         json::field("peak_ram_gb", &T::peak_ram_gb));
}

}  // namespace kestro::endpoints

namespace kestro::llm {
namespace {

// Every failure reads as "no stored value": the caller's default applies.
std::optional<std::string> read_setting(const db::DbPool& pool, platform::CredentialStore& store,
                                        std::string_view key) {
  auto value = config::read_config_value(pool, store, key);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> read_setting(const shell::AppHandle& app, std::string_view key) {
  auto pool = app.state().get<db::DbPool>();
  if (!pool) return std::nullopt;
  auto store = db::shared_credential_store(app);
  if (!store) return std::nullopt;
  return read_setting(*pool, **store, key);
}

std::string trim_unicode_space(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace

std::string load_active_chat_model(const db::DbPool& pool, platform::CredentialStore& store) {
  return endpoints::default_chat_model(read_setting(pool, store, kActiveChatModelKey), gpu::cached_total_ram_mb());
}

std::string resolve_active_chat_model(const shell::AppHandle& app) {
  return endpoints::default_chat_model(read_setting(app, kActiveChatModelKey), gpu::cached_total_ram_mb());
}

json::Value active_model_reply(const std::optional<std::string>& stored, std::uint64_t ram_mb) {
  json::Value reply;
  reply.member("active") = endpoints::default_chat_model(stored, ram_mb);
  reply.member("override") = stored ? json::Value(*stored) : json::Value();
  reply.member("tier_default") = endpoints::default_chat_model(std::nullopt, ram_mb);
  return reply;
}

json::Value offered_models_reply(std::uint64_t ram_mb) {
  json::Array offers;
  for (const auto& offer : endpoints::large_model_offer(ram_mb)) offers.push_back(json::to_value(offer));
  return offers;
}

std::optional<std::uint32_t> parse_context_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t memory_default_context_size(std::uint64_t ram_mb) { return ram_mb < 12288 ? 8192 : 16384; }

std::uint32_t effective_context_size(const std::optional<std::string>& setting, std::uint64_t ram_mb) {
  if (setting) {
    if (auto size = parse_context_size(trim_unicode_space(*setting))) {
      for (std::uint32_t offered : kOfferedContextSizes) {
        if (*size == offered) return *size;
      }
    }
  }
  return memory_default_context_size(ram_mb);
}

std::optional<std::string> read_ctx_size_config(const shell::AppHandle& app) {
  return read_setting(app, kContextSizeKey);
}

Status register_model_setting_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "get_active_model",
      [](const shell::CommandCall& call) -> shell::Reply {
        auto store = db::shared_credential_store(call.app());
        std::optional<std::string> stored;
        if (store) stored = read_setting(call.state<db::DbPool>(), **store, kActiveChatModelKey);
        return active_model_reply(stored, gpu::cached_total_ram_mb());
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  return registry.add("offered_chat_models", [](const shell::CommandCall&) -> shell::Reply {
    return offered_models_reply(gpu::cached_total_ram_mb());
  });
}

}  // namespace kestro::llm
