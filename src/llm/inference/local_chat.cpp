/*
 * Sends one chat request to the local server and turns the streamed reply into window events and a
 * single result. stream_local_chat() builds the body and starts a LocalChat; its chunks run
 * through on_chunk() into a ChatStreamReader, and on_reply() then decides whether to finish, to
 * wait and send again, or to ask for the slots through diagnose() first. These paths meet in
 * complete(), which posts the result to the runtime. Between the steps the object lives through
 * the shared pointer held by the pending request or timer.
 */
#include "llm/inference/local_chat.h"

#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pause.h"
#include "base/utf8.h"
#include "llm/client/chat_completion.h"
#include "llm/inference/chat_stream.h"
#include "net/http_client.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kSlotsPath = "/slots";

json::Value chat_body(const std::string& system_prompt, json::Array messages, std::optional<double> temperature,
                      std::uint32_t max_tokens) {
  // Streaming has to stay on: the reader takes text only from "data: " lines, so a plain JSON
  // reply would end as kNoContentText.
  return llm_client::chat_completion_body(
      with_system_message(system_prompt, std::move(messages)),
      {.stream = true,
       .temperature = temperature ? std::optional<json::Value>(*temperature) : std::nullopt,
       .max_tokens = max_tokens,
       .cache_prompt = true});
}

// The prompt size for the diagnosis line: the system prompt's bytes and each
// message's compact JSON text.
std::size_t prompt_size(const std::string& system_prompt, const json::Array& messages) {
  std::size_t bytes = system_prompt.size();
  for (const auto& message : messages) bytes += message.dump().size();
  return bytes;
}

// How many server slots are working: the "/slots" reply's elements whose
// "is_processing" is true; "?" when there is no array to count.
std::string busy_slots(const Result<net::HttpResponse>& reply) {
  // The status of the reply is not looked at. A 404 with the text "not found" still gives "?",
  // because that text does not parse as JSON.
  if (!reply) return "?";
  auto parsed = json::parse(reply->body);
  if (!parsed || !parsed->is_array()) return "?";
  std::size_t busy = 0;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const json::Value* processing = parsed->element(i).find("is_processing");
    // An element without the key is not counted, and an empty array gives "0" rather than "?".
    if (processing != nullptr && processing->as_bool() == true) ++busy;
  }
  return std::to_string(busy);
}

// One call: its client, its attempt counter and the answer being read. The
// client's callbacks hold the call alive; whichever ends last frees it (the
// client may be destroyed inside its own callback).
class LocalChat : public std::enable_shared_from_this<LocalChat> {
 public:
  LocalChat(shell::AppHandle app, std::string q, std::string body, std::size_t prompt_bytes, std::uint32_t max_tokens,
            ChatDone done)
      : app_(std::move(app)),
        q_(std::move(q)),
        body_(std::move(body)),
        prompt_bytes_(prompt_bytes),
        max_tokens_(max_tokens),
        done_(std::move(done)),
        client_(std::make_unique<net::HttpClient>(net::HttpClientOptions{.scheduler = &app_.runtime().scheduler()})) {}

  // Runs once per attempt. body_ is passed without a move, since a later attempt has to send the
  // same bytes again.
  void send_attempt() {
    net::HttpRequest request =
        llm_client::chat_completion_request(llm_client::LlamaAddress::kServerUrl, body_, kChatRequestTimeout);
    request.connect_timeout = kChatConnectTimeout;
    // The client calls on_chunk only while the request runs, and the request's
    // completion below keeps the call alive until then.
    request.on_chunk = [call = this](const net::HttpResponse& head, std::string_view chunk) {
      return call->on_chunk(head, chunk);
    };
    // Moving self into a local keeps the object alive until on_reply() returns, whatever becomes
    // of the lambda. It also empties the callback: one left in the client with its pointer would
    // keep alive the very object that owns the client.
    client_->send(std::move(request), [self = shared_from_this()](Result<net::HttpResponse> reply) mutable {
      auto call = std::move(self);
      call->on_reply(std::move(reply));
    });
  }

 private:
  bool on_chunk(const net::HttpResponse& head, std::string_view chunk) {
    status_ = head.status;
    began_ = true;
    // An error body is no event stream, so it is gathered apart from the reader; diagnose() later
    // puts it into the failure text.
    if (!head.success()) {
      error_body_.append(chunk);
      return true;
    }
    reader_.feed(chunk,
                 [this](const std::string& piece) { app_.emit(kChatTokenEvent, chat_token_payload(q_, piece)); });
    // Nothing after "[DONE]" is read.
    return !reader_.ended();
  }

  void on_reply(Result<net::HttpResponse> reply) {
    // This check comes first because on_chunk() itself breaks off the transfer after "[DONE]". The
    // answer is complete by then, so an error reported for the rest of the body must not turn it
    // into a failure.
    if (reader_.ended()) return finish_stream();
    if (reply) {
      if (!reply->success()) return diagnose(reply->status, utf8::to_valid(error_body_));
      // A good status is enough here: a body that ended without "[DONE]" still gives the text read
      // so far.
      return finish_stream();
    }
    const Error& error = reply.error();
    // Once bytes of a response have come, the request is not sent again, as pieces may already be
    // in the window and would appear twice. A time-out in mid-stream therefore ends as
    // "STREAM_ERR", not as kEngineSlowText.
    if (began_) {
      // An error body that could not be read whole counts as empty.
      if (status_ < 200 || status_ >= 300) return diagnose(status_, "");
      return complete(fail("STREAM_ERR: " + error.message));
    }
    switch (net::failure_kind(error)) {
      case net::FailureKind::kConnectFailed:
        // attempt_ starts at 1, so refusals 1 to 4 lead to a wait and the fifth ends the call.
        if (attempt_ < kChatConnectAttempts) return wait_and_retry();
        return complete(fail(std::string(kEngineStartingText)));
      case net::FailureKind::kTimedOut:
        return complete(fail(std::string(kEngineSlowText)));
      case net::FailureKind::kOther:
      case net::FailureKind::kBodyTooLong:
      case net::FailureKind::kAddressRefused:
        break;
    }
    complete(fail("OLLAMA_UNREACHABLE: " + error.message));
  }

  void wait_and_retry() {
    log::warn(kInferenceLogTarget, "[inference] engine starting up (attempt {}/{}) — waiting 3s", attempt_,
              kChatConnectAttempts);
    if (attempt_ == 1) {
      json::Value loading;
      loading.member("model") = kResumingModel;
      app_.emit(kModelLoadingEvent, loading);
    }
    ++attempt_;
    // During the wait no request is out, and the pointer in this lambda is what keeps the call
    // alive.
    app_.runtime().call_after(scaled_pause(kChatRetryWait), [self = shared_from_this()] { self->send_attempt(); });
  }

  void finish_stream() {
    auto end = reader_.finish();
    if (!end) return complete(fail(end.error()));
    // Content pieces were emitted as they arrived, but the thinking-only text exists only now, so
    // it is sent here, ahead of the result.
    if (end->thinking_only) app_.emit(kChatTokenEvent, chat_token_payload(q_, end->text));
    complete(std::move(end->text));
  }

  // Holds the failure back until the slots request has ended. If that request fails or times out,
  // only the count in the log line becomes "?"; the caller still gets the original status and
  // body. The token figure is the byte count divided by 4 in whole numbers, so 33 bytes are logged
  // as 8.
  void diagnose(int status, std::string body) {
    auto self = shared_from_this();
    client_->send(
        net::get(llm_client::llama_server_address(llm_client::LlamaAddress::kServerUrl) + std::string(kSlotsPath),
                 kSlotsTimeout),
        [self, status, body = std::move(body)](Result<net::HttpResponse> slots) {
          const std::string status_line = net::status_text(status);
          // The body may echo the request: only its length is logged.
          log::warn(kInferenceLogTarget,
                    "[inference] llama-server {} — prompt ~{} tokens ({} chars), max_tokens {}, other "
                    "slots busy: {} — error body of {} bytes",
                    status_line, self->prompt_bytes_ / 4, self->prompt_bytes_, self->max_tokens_, busy_slots(slots),
                    body.size());
          self->complete(fail(fmt::format("OLLAMA_ERROR {}: {}", status_line, body)));
        });
  }

  void complete(Result<std::string> result) {
    ChatDone done = std::move(done_);
    if (!done) return;
    // The caller's function runs as a task of its own, not from within the HTTP client's callback.
    app_.runtime().post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  shell::AppHandle app_;
  std::string q_;
  std::string body_;
  std::size_t prompt_bytes_;
  std::uint32_t max_tokens_;
  ChatDone done_;
  // Declared after app_, whose scheduler it uses: members are built in this order and destroyed in
  // reverse.
  std::unique_ptr<net::HttpClient> client_;
  int attempt_ = 1;
  // The current attempt's response, once its first bytes came.
  bool began_ = false;
  // Stays 0 until began_ is set, and on_reply() reads it only after that. A new attempt is made
  // only while began_ is false, so this field, error_body_ and reader_ are still unused then and
  // need no reset.
  int status_ = 0;
  std::string error_body_;
  ChatStreamReader reader_;
};

}  // namespace

json::Value chat_token_payload(std::string_view q, std::string_view piece) {
  json::Value payload;
  payload.member("q") = q;
  payload.member("t") = piece;
  return payload;
}

json::Array with_system_message(std::string_view system_prompt, json::Array messages) {
  json::Array all;
  all.reserve(messages.size() + 1);
  json::Value system;
  system.member("role") = "system";
  system.member("content") = system_prompt;
  all.push_back(std::move(system));
  for (auto& message : messages) all.push_back(std::move(message));
  return all;
}

void stream_local_chat(const shell::AppHandle& app, std::string q, std::string system_prompt, json::Array messages,
                       std::optional<double> temperature, std::uint32_t max_tokens, ChatDone done) {
  // The size has to be taken before the next statement moves the messages into the body.
  const std::size_t bytes = prompt_size(system_prompt, messages);
  std::string body = chat_body(system_prompt, std::move(messages), temperature, max_tokens).dump();
  auto call = std::make_shared<LocalChat>(app, std::move(q), std::move(body), bytes, max_tokens, std::move(done));
  call->send_attempt();
}

// The tables follow the numbering of std::tm: tm_wday counts from Sunday as 0, tm_mon from January
// as 0, and tm_year from 1900, so 127 is printed as 2027.
std::string current_date_text(std::string_view tail, const Clock& clock) {
  static constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.now());
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("Current date: {}, {} {}, {}.\n\n{}", kWeekdays[local.tm_wday], kMonths[local.tm_mon],
                     local.tm_mday, local.tm_year + 1900, tail);
}

}  // namespace kestro::llm
