/*
 * Decides which chat model and context size apply, and serves the commands that show or change
 * them. Reads turn each failure into "no value", and the stored text is then combined with the
 * machine's memory size to give a usable answer. The two set commands change the configuration row
 * first and start the llama-server task only when that worked, so the task can find the new
 * choice. The size being served is read under the serving state's lock, so that reply may come
 * after the handler has returned.
 */
#include "llm/model_manager/model_settings.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/log.h"
#include "config/config_store.h"
#include "config/config_table.h"
#include "db/db_startup.h"
#include "gpu/gpu.h"
#include "llm/model_manager/context_window_choices.h"
#include "llm/model_manager/llama_server.h"

namespace kestro::endpoints {

// Stands in the namespace of ChatModelOffer so that argument-dependent lookup finds it through the
// Tag argument. Its return type is deduced, so the definition has to come before the conversion to
// JSON further down.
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
  // The result has two layers, an error outside and a missing row inside. Both come out as
  // nothing.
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

// Indexes count UTF-16 units, but the steps go by whole code points, so a surrogate pair is never
// split. Text of white space alone ends with begin equal to end and gives an empty string. A
// no-break space before "8192" is removed as well, which an ASCII trim would leave.
std::string trim_unicode_space(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    // end is exclusive, so the character to test is the one before it, one or two units back.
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
  // The stored text as it is, or null when there is none, so a reader can tell a choice from a
  // default that happens to name the same model.
  reply.member("override") = stored ? json::Value(*stored) : json::Value();
  // Asks as if nothing were stored, which shows what clearing the choice would give.
  reply.member("tier_default") = endpoints::default_chat_model(std::nullopt, ram_mb);
  return reply;
}

json::Value offered_models_reply(std::uint64_t ram_mb) {
  json::Array offers;
  for (const auto& offer : endpoints::large_model_offer(ram_mb)) offers.push_back(json::to_value(offer));
  return offers;
}

std::optional<std::uint32_t> parse_context_size(std::string_view text) {
  // Takes off one sign only: "+8192" gives 8192, while "++1" fails at the second plus and a lone
  // "+" is left empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step, and ten times
    // that plus nine fits easily in 64 bits however long the text is. 4294967296 is refused at its
    // last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t memory_default_context_size(std::uint64_t ram_mb) { return ram_mb < 12288 ? 8192 : 16384; }

// An offered size is kept whatever the memory: " 16384 " with 8192 MiB gives 16384. A number that
// is not offered, such as 4096, falls through to the default just as "auto" or unreadable text
// does, and here that is 8192.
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

json::Value context_window_reply(const std::optional<std::string>& setting, std::uint64_t ram_mb,
                                 const std::string& model, std::optional<std::uint32_t> running) {
  json::Value reply;
  reply.member("auto_value") = memory_default_context_size(ram_mb);
  reply.member("choices") = collect_context_window_choices(kOfferedContextSizes, kv_bytes_per_token(model));
  reply.member("effective") = effective_context_size(setting, ram_mb);
  reply.member("model") = model;
  reply.member("ram_mb") = ram_mb;
  reply.member("running") = running ? json::Value(*running) : json::Value();
  // Shows the stored text even when it is not usable. With "4096" stored and 8192 MiB, "setting"
  // says 4096 while "effective" says 8192.
  reply.member("setting") = setting ? *setting : std::string("auto");
  return reply;
}

namespace {

shell::Reply set_active_model(const shell::CommandCall& call) {
  const std::string model = call.text("model");
  const auto& pool = call.state<db::DbPool>();
  // An empty name clears the choice by deleting the row, which brings the memory default back.
  Status stored = model.empty() ? config::delete_config_row(pool, kActiveChatModelKey)
                                : config::write_config_row(pool, kActiveChatModelKey, model);
  if (!stored) return fail(stored.error().message);
  // No end callback is passed, so the reply does not wait for the start to finish.
  start_llama_server_task(call.app());
  return json::Value();
}

shell::Reply set_context_window(const shell::CommandCall& call) {
  const std::string value = trim_unicode_space(call.text("value"));
  const auto& pool = call.state<db::DbPool>();
  Status stored = ok();
  // "auto" is kept as the absence of a row, so the default goes on following the memory size and
  // no number is fixed. The match is exact after trimming; "Auto" is refused as not a size.
  if (value == "auto") {
    stored = config::delete_config_row(pool, kContextSizeKey);
  } else {
    auto size = parse_context_size(value);
    if (!size) return fail(fmt::format("Not a window size: {}", value));
    if (std::find(std::begin(kOfferedContextSizes), std::end(kOfferedContextSizes), *size) ==
        std::end(kOfferedContextSizes)) {
      return fail(fmt::format("Window size {} is not offered.", *size));
    }
    // Writes the parsed number and not the user's text, so "+8192" is stored as "8192".
    stored = config::write_config_row(pool, kContextSizeKey, std::to_string(*size));
  }
  if (!stored) return fail(stored.error().message);
  // "auto" needs no case of its own here: it does not parse as a number, so the memory default
  // comes back.
  const std::uint32_t effective = effective_context_size(value, gpu::total_ram_mb());
  log::info(kModelManagerLogTarget, "[settings] context window set to {} (llama-server ctx {})", value, effective);
  start_llama_server_task(call.app());
  return json::Value(effective);
}

// Answers once the serving state's lock is free: a start in progress holds
// it until it ends.
void get_context_window(shell::CommandCall call, shell::Completion done) {
  const shell::AppHandle app = call.app();
  auto setting = read_ctx_size_config(app);
  const std::uint64_t ram_mb = gpu::total_ram_mb();
  std::string model = resolve_active_chat_model(app);
  auto state = app.state().get<LlamaServingState>();
  if (!state) {
    done(context_window_reply(setting, ram_mb, model, std::nullopt));
    return;
  }
  // The callback may run after this function has returned, so it captures copies, and its copy of
  // state keeps the lock within reach.
  state->lock.lock(app.runtime(), [state, setting, ram_mb, model, done] {
    std::optional<std::uint32_t> running;
    // ctx counts only while a model is set; otherwise "running" is null.
    if (state->model) running = state->ctx;
    // Unlocked before the reply goes out, so that the completion does not run under the lock.
    state->lock.unlock();
    done(context_window_reply(setting, ram_mb, model, running));
  });
}

}  // namespace

Status register_model_setting_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add("set_active_model", set_active_model,
                                 shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  KESTRO_TRY_STATUS(registry.add("set_context_window", set_context_window,
                                 shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  // The pool is declared so that a one-command invoke opens the database
  // and reads the stored settings.
  KESTRO_TRY_STATUS(registry.add_async("get_context_window", get_context_window,
                                       shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  KESTRO_TRY_STATUS(registry.add(
      "get_active_model",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Reads the stored text itself, because the reply needs the raw choice and not just the
        // resolved model. Without a credential store nothing counts as stored and the reply shows
        // the default.
        auto store = db::shared_credential_store(call.app());
        std::optional<std::string> stored;
        if (store) stored = read_setting(call.state<db::DbPool>(), **store, kActiveChatModelKey);
        return active_model_reply(stored, gpu::cached_total_ram_mb());
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking()));
  // Needs neither the pool nor a blocking thread, since the offers depend only on the cached
  // memory figure.
  return registry.add("offered_chat_models", [](const shell::CommandCall&) -> shell::Reply {
    return offered_models_reply(gpu::cached_total_ram_mb());
  });
}

}  // namespace kestro::llm
