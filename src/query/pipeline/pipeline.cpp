#include "query/pipeline/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "app_state/app_state.h"
#include "backend/backend_client.h"
#include "base/blake3.h"
#include "base/error_outline.h"
#include "base/log.h"
#include "base/memory_lock.h"
#include "chat/chat_commands.h"
#include "config/config_store.h"
#include "config/config_table.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/db_startup.h"
#include "endpoints/endpoints.h"
#include "llm/inference/chat_inference.h"
#include "llm/model_manager/model_settings.h"
#include "llm/prompts/prompts.h"
#include "metrics/learning_events.h"
#include "observability/traces.h"
#include "preempt/preempt.h"
#include "query/input_pipeline/answer_screen.h"
#include "query/input_pipeline/direct_answers.h"
#include "query/input_pipeline/input_screen.h"
#include "query/orchestrator/web_search_key.h"
#include "query/pipeline/ground_truth.h"
#include "query/pipeline/live_context.h"
#include "query/pipeline/post_answer.h"
#include "query/pipeline/prompt_assembly.h"
#include "query/pipeline/question_forms.h"
#include "query/pipeline/routing.h"
#include "query/pipeline/tool_pass.h"
#include "query/pipeline/vault_context.h"
#include "query/pipeline/web_context.h"
#include "query/semantic/cache.h"
#include "spell/spell_corrector.h"
#include "spell/user_dictionary.h"
#include "text/unicode.h"
#include "vault_session/vault_reading.h"
#include "web_search_policy/web_search_policy.h"

namespace kestro::query {
namespace {

using TimingsObserver = std::function<void(const QueryTimings&)>;

std::mutex timings_observer_mu;
std::shared_ptr<const TimingsObserver> timings_observer;

std::shared_ptr<const TimingsObserver> current_timings_observer() {
  std::lock_guard lock(timings_observer_mu);
  return timings_observer;
}

// One question's record: every stage reads and writes it; nothing of it
// outlives the question but its rows, its events and its result.
struct QueryRun {
  // Inputs.
  shell::AppHandle app;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<const db::DbPool> pool;
  std::shared_ptr<app_state::SpellCorrectorSlot> spell;
  QueryArgs args;
  std::function<void(Result<json::Value>)> done;

  // The session type, lower-cased ("chat" when none was given).
  std::string session_type{};
  // Every elapsed time of the question counts from here.
  SteadyTime started{};
  // The forms of the question's texts (as typed, normalised, corrected,
  // rewritten), each made once and shared by equal texts.
  QuestionFormsMemo forms{};
  // The question with one blank between its words, cut to its length bound.
  std::string normalised_text{};
  // The text the later stages read (retrieval, the model): the normalised
  // text after spelling correction, and the words the corrector did not
  // know. The user's row keeps the normalised text as typed, so the history
  // and the session's title show the user's own words.
  std::string corrected_query{};
  std::vector<std::string> unknown_words{};
  // The session's latest messages, read once, newest first: as many as the
  // widest prompt window of the session type, and at least the routing's.
  std::vector<db::Row> recent_messages{};
  // The routing's turns of them, oldest first.
  std::vector<chat::ChatTurn> history{};
  // The routing: whether the corrected query reads as a follow-up, the
  // question the later stages answer (its standalone rewrite, or the
  // corrected query), the intent and the classifier that decided it
  // ("rules", "knn" or "default").
  bool follow_up = false;
  std::string effective_query{};
  QueryIntent intent = QueryIntent::kSearch;
  std::string classifier{"default"};
  // The route model and the model that answers (its name goes to the rows).
  std::string route_model{};
  std::string answering_model{};
  // The trace: its id and the number of its next hop.
  std::string trace_id{};
  std::int32_t hop_seq = 0;
  // Whether the question names the user's own documents, and the user's
  // web-search switch.
  bool vault_reference = false;
  bool web_switch = true;
  // Whether the vault search found passages, and the chunk ids of the
  // passages the prompt lists, in its order.
  bool vault_had_passages = false;
  std::vector<std::int64_t> chunk_ids{};
  // Whether a Search question went without the documents because a PIN is
  // set and the vault is locked, or because the vault file is damaged: the
  // answer says so to the page.
  bool vault_locked = false;
  bool vault_damaged = false;
  // The web results' citations and the text sent to web search.
  json::Array web_citations{};
  std::optional<std::string> web_query{};
  // The context blocks gathered for the prompt.
  std::vector<ContextSegment> segments{};
  // The live-data router's answer, which takes the model's place.
  std::optional<std::string> live_data_answer{};
  // The corrected question's embedding when the semantic cache was asked
  // and missed: the answer is cached under it.
  std::optional<query_semantic::CacheEmbedding> cache_embedding{};
  // The prompt.
  std::string system_prompt{};
  std::optional<double> temperature{};
  json::Array messages{};
  // The context as built and the last message's text (context and question).
  std::string context{};
  std::string user_text{};
  // The answer: the text the model (or live data) gave until the screening,
  // the screened answer after it.
  std::string model_label{};
  std::string answer{};
  json::Array citations{};

  // The reader of the question's timings, if any, and the timings so far.
  std::shared_ptr<const TimingsObserver> timings_observer{};
  QueryTimings timings{};
};

using Run = std::shared_ptr<QueryRun>;

// ---- the timings (kept only while someone reads them) ----

SteadyTime timing_now(const QueryRun& run) { return run.app.runtime().clock().steady_now(); }

void begin_stage(QueryRun& run, QueryStage stage) {
  if (run.timings_observer) run.timings.stages.push_back({.stage = stage, .began = timing_now(run)});
}

// Ends the stage that is running, if one is.
void end_stage(QueryRun& run) {
  if (!run.timings_observer || run.timings.stages.empty()) return;
  QueryTimings::Span& last = run.timings.stages.back();
  if (last.ended == SteadyTime{}) last.ended = timing_now(run);
}

// Runs `step` as `stage`.
template <class Step>
auto timed(QueryRun& run, QueryStage stage, Step&& step) {
  begin_stage(run, stage);
  struct End {
    QueryRun& run;
    ~End() { end_stage(run); }
  } end{run};
  return step();
}

// ---- the stages, in their order ----

// The session record; its failure is not the question's.
void record_session(QueryRun& run) { (void)chat::record_session(*run.pool, run.args.session_id, run.session_type); }

void take_start_instant(QueryRun& run) { run.started = run.app.runtime().clock().steady_now(); }

// The memory job the previous answer left running, in any session, stops
// at its next suspension point.
void preempt_background_job(QueryRun&) { preempt::preempt_background_job(); }

// One spacing and the length bound, then the injection screen: a question
// that tries to override the assistant's instructions ends here (nothing
// stored, traced or sent).
Status screen_input(QueryRun& run) {
  run.normalised_text = run.forms.of(run.args.text).normalised();
  if (run.forms.of(run.normalised_text).injection()) return fail(std::string(kInjectionRejectedText));
  run.corrected_query = run.normalised_text;
  return ok();
}

// Single-letter typing errors repaired against the vault's words, under the
// corrector's lock (in-memory work only); the words it did not know go to
// the user dictionary in a detached task.
void correct_spelling(QueryRun& run) {
  {
    MemoryLock lock(run.spell->mu, "spell corrector");
    if (run.spell->corrector && !run.spell->corrector->vocabulary().empty()) {
      spell::SpellingResult corrected = spell::correct_query_spelling(*run.spell->corrector, run.normalised_text);
      run.corrected_query = std::move(corrected.corrected_text);
      run.unknown_words = std::move(corrected.unrecognised_words);
    }
  }
  if (run.unknown_words.empty()) return;
  (void)run.app.runtime().post_blocking([pool = run.pool, session_id = run.args.session_id, words = run.unknown_words] {
    pass_post_answer_gate();
    spell::record_unknown_words(*pool, session_id, words);
  });
}

void finish(QueryRun& run, Result<json::Value> result) {
  if (run.timings_observer) {
    end_stage(run);
    run.timings.ended = timing_now(run);
    (*run.timings_observer)(run.timings);
  }
  auto done = std::move(run.done);
  done(std::move(result));
}

// The end of an answer that needs no model: its two rows, `after_rows` once
// both are stored, then the result {"citations":[],"response":…}. No event is
// sent. A failing row answers the database's text (a row already written
// stays).
void finish_without_model(QueryRun& run, std::string_view user_model, std::string_view answer_model,
                          const std::function<void()>& after_rows = nullptr) {
  Status stored = chat::store_answer_rows(*run.pool, {.session_id = run.args.session_id,
                                                      .question = run.normalised_text,
                                                      .answering_model = user_model,
                                                      .answer = run.answer,
                                                      .model_label = answer_model,
                                                      .citations_json = std::nullopt});
  if (!stored) return finish(run, fail(stored.error().message));
  if (after_rows) after_rows();
  json::Value result;
  result.member("citations") = json::Array{};
  result.member("response") = run.answer;
  finish(run, std::move(result));
}

// Small talk, arithmetic, dates and unit conversions, answered without a
// model, a trace or an event (an early exit).
bool direct_answer(QueryRun& run) {
  // The corrected query normalised again; unless the correction changed
  // its spacing that is the text screened already.
  QuestionForms& screened = run.forms.of(run.forms.of(run.corrected_query).normalised());
  std::optional<std::string> answer =
      run_input_pipeline({.lowered = screened.lowered(), .injection = screened.injection()}, run.app.runtime().clock());
  if (!answer) return false;
  run.answer = std::move(*answer);
  finish_without_model(run, kBypassLabel, kBypassLabel);
  return true;
}

// The thermal check; a hot machine sends "thermal-lockout" and goes on.
void check_thermal(QueryRun& run) { (void)query::check_thermal(run.app, *run.state->orchestrator); }

// The session's latest messages, for the routing now and the prompt later;
// a failing read leaves both without history.
void read_history(QueryRun& run) {
  const std::size_t wanted = std::max(chat::kRecentTurnCount, widest_history_window(run.session_type));
  auto rows = chat::latest_session_messages(*run.pool, run.args.session_id, static_cast<std::int64_t>(wanted));
  if (rows) run.recent_messages = std::move(*rows);
  run.history = chat::recent_turns(run.recent_messages);
}

// A text's vector from the in-process embedder, made once per text.
const std::optional<QuestionVector>& local_vector(QueryRun& run, std::string_view text) {
  return run.forms.of(text).local_vector([&] { return onnx_embed::wait_for_embedding(run.app, text); });
}

// The first classification and the follow-up rewrite, the intent with its
// learning event, the route model and the answering model. The vote's
// vector of a text is Ollama's, asked once per text.
void route_question(QueryRun& run) {
  RoutedQuestion routed = query::route_question(
      run.app, *run.state->orchestrator, run.pool, run.history, run.corrected_query, [&run](std::string_view text) {
        return run.forms.of(text).ollama_vector([&] { return intent_embedding(run.app.runtime(), text); });
      });
  run.follow_up = routed.follow_up;
  run.effective_query = std::move(routed.effective_query);
  run.intent = routed.intent;
  run.classifier = std::string(routed.classifier);
  run.route_model = std::move(routed.route_model);
  run.answering_model = std::move(routed.answering_model);
}

std::int64_t elapsed_ms(const QueryRun& run) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(run.app.runtime().clock().steady_now() - run.started)
      .count();
}

void record_hop(QueryRun& run, observability::ThoughtHop hop) {
  observability::record_thought_hop(run.app, run.pool, run.trace_id, run.hop_seq++, std::move(hop));
}

// Fixed by the classifier, not measured.
float classifier_confidence(std::string_view classifier) {
  if (classifier == kRulesLabel) return 1.0f;
  if (classifier == kKnnLabel) return 0.85f;
  return 0.5f;
}

// The question's trace and its first hop.
void open_trace(QueryRun& run) {
  run.trace_id = start_trace(*run.pool, run.args.session_id, trace_name(run.intent), run.answering_model);
  run.hop_seq = 0;
  record_hop(run, observability::IntentClassified{.intent = run.intent == QueryIntent::kChat
                                                                ? observability::IntentClass::kChat
                                                                : observability::IntentClass::kSearch,
                                                  .confidence = classifier_confidence(run.classifier),
                                                  .classifier = run.classifier,
                                                  .elapsed_ms = static_cast<std::uint32_t>(elapsed_ms(run))});
}

// Detached: nothing of the question waits for the trace's completion.
void start_finish_trace(const QueryRun& run, std::string_view status, std::int64_t total_ms) {
  (void)run.app.runtime().post_blocking(
      [pool = run.pool, trace_id = run.trace_id, status = std::string(status), total_ms] {
        pass_post_answer_gate();
        finish_trace(*pool, trace_id, total_ms, status);
      });
}

void start_audit(const QueryRun& run) {
  (void)run.app.runtime().post_blocking([pool = run.pool, trace_id = run.trace_id, question = run.corrected_query,
                                         answer = run.answer, chunk_ids = run.chunk_ids] {
    pass_post_answer_gate();
    audit_answer(*pool, trace_id, question, answer, chunk_ids);
  });
}

// Questions about the assistant and the vault, answered without a model,
// retrieval or streaming (an early exit): the audit and the trace's
// completion start, the two rows are stored and the result is
// {"citations":[],"response":…}. No event is sent.
bool ground_truth_answer(QueryRun& run) {
  if (run.intent != QueryIntent::kGroundTruth) return false;
  run.answer = answer_ground_truth(*run.pool, run.forms.of(run.corrected_query).lowered());
  start_audit(run);
  start_finish_trace(run, kTraceCompleted, elapsed_ms(run));
  finish_without_model(run, kGroundTruthLabel, kGroundTruthLabel);
  return true;
}

// The wording flags and the web switch; for a Search question the vault's
// passages (or its inventory) as a context block, with their two hops.
void retrieve_vault_context(QueryRun& run) {
  QuestionForms& corrected = run.forms.of(run.corrected_query);
  run.vault_reference = mentions_own_documents(corrected.lowered());
  auto switch_value = config::read_config_row(*run.pool, kWebSearchKey);
  run.web_switch = web_search_policy::parse_bool_flag(
      switch_value && *switch_value ? std::optional<std::string_view>(**switch_value) : std::nullopt);
  run.vault_had_passages = false;
  if (run.intent != QueryIntent::kSearch) return;
  const Status readable = vault_session::check_vault_reading(&run.state->governor, *run.pool);
  run.vault_locked = !readable && readable.error().message == governor::kVaultLocked;
  VaultPassages passages =
      retrieve_vault_passages(run.app, run.state->governor, *run.pool,
                              {.corrected_query = run.corrected_query,
                               .effective_query = run.effective_query,
                               .session_type = run.session_type,
                               .lowered_query = corrected.lowered(),
                               .keywords = run.forms.of(run.effective_query).keywords(),
                               .embedding = [&run] { return local_vector(run, run.effective_query); }},
                              [&run](observability::ThoughtHop hop) { record_hop(run, std::move(hop)); });
  run.vault_had_passages = passages.vault_had_passages;
  run.vault_damaged = passages.vault_damaged;
  run.chunk_ids = std::move(passages.chunk_ids);
  if (passages.segment) run.segments.push_back(std::move(*passages.segment));
}

// The briefing block, then the live-data router's chance to answer.
void gather_briefing(QueryRun& run) {
  Runtime& runtime = run.app.runtime();
  if (auto segment = add_briefing_context(runtime, run.forms.of(run.corrected_query).lowered(),
                                          {.conversations_url = endpoints::backend_url(kRecentConversationsPath),
                                           .local_secret = [&run]() -> std::optional<std::string> {
                                             auto secret = backend::local_secret_for_backend(
                                                 run.app, "GET " + std::string(kRecentConversationsPath));
                                             if (!secret) return std::nullopt;
                                             return **secret;
                                           },
                                           .proc = platform::ProcReader()})) {
    run.segments.push_back(std::move(*segment));
  }
  run.live_data_answer = try_live_data(runtime,
                                       {.intent = run.intent,
                                        .vault_reference = run.vault_reference,
                                        .effective_query = run.effective_query,
                                        .web_switch = run.web_switch,
                                        .corrected_query = run.corrected_query},
                                       [&run](observability::ThoughtHop hop) { record_hop(run, std::move(hop)); });
}

// The web's results (or the note that there are none) for a Search
// question, their citations and the query sent, with the search's two hops.
void search_web(QueryRun& run) {
  Runtime& runtime = run.app.runtime();
  WebContext web = gather_web_context(
      runtime,
      {.intent = run.intent,
       .effective_query = run.effective_query,
       .corrected_query = run.corrected_query,
       .keywords = run.forms.of(run.effective_query).keywords(),
       .web_switch = run.web_switch,
       .vault_reference = run.vault_reference,
       .vault_had_passages = run.vault_had_passages,
       .live_data_answered = run.live_data_answer.has_value()},
      [&run](observability::ThoughtHop hop) { record_hop(run, std::move(hop)); },
      [&runtime, pool = *run.pool, client = web_search_client(*run.state)](std::string query, CancelToken cancel,
                                                                           WebSearchDone done) {
        if (!client) return done(fail("the web-search client is not set up"));
        cached_web_search(runtime, pool, client, std::move(query), std::move(cancel), std::move(done));
      });
  if (web.segment) run.segments.push_back(std::move(*web.segment));
  run.web_citations = std::move(web.citations);
  run.web_query = std::move(web.web_query);
}

// The system prompt and temperature, and the messages: the learned facts,
// the session's recent messages, the question with its context.
void assemble_prompt(QueryRun& run) {
  AssembledPrompt prompt = build_prompt(*run.pool, {.corrected_query = run.corrected_query,
                                                    .session_id = run.args.session_id,
                                                    .session_type = run.session_type,
                                                    .intent = run.intent,
                                                    .follow_up = run.follow_up,
                                                    .image_data = run.args.image_data,
                                                    .segments = std::move(run.segments),
                                                    .budget = static_cast<std::size_t>(run.state->context_token_budget),
                                                    .recent_messages = run.recent_messages,
                                                    .question_vector = local_vector(run, run.corrected_query)});
  run.segments.clear();
  run.system_prompt = std::move(prompt.system_prompt);
  run.temperature = prompt.temperature;
  run.messages = std::move(prompt.messages);
  run.context = std::move(prompt.context);
  run.user_text = std::move(prompt.user_text);
}

// A Chat question that means nearly the same as an earlier one gets the
// earlier answer (an early exit): no model, no screening, no event; its rows,
// then the trace's completion as CACHE_HIT. A question that misses keeps its
// embedding, so its answer is cached after its rows.
bool cached_answer(QueryRun& run) {
  if (!query_semantic::consults_semantic_cache(run.intent == QueryIntent::kChat, run.follow_up, !run.history.empty(),
                                               run.args.image_data.has_value())) {
    return false;
  }
  Runtime& runtime = run.app.runtime();
  // The vote may have had the question's vector from Ollama already.
  run.cache_embedding = run.forms.of(run.corrected_query).ollama_vector([&] {
    return query_semantic::cache_embedding(runtime, run.corrected_query);
  });
  if (!run.cache_embedding) return false;
  auto cached = query_semantic::consult_semantic_cache(runtime, *run.pool, run.corrected_query, *run.cache_embedding);
  if (!cached) return false;
  run.answer = std::move(*cached);
  const std::int64_t total_ms = elapsed_ms(run);
  finish_without_model(run, run.answering_model, query_semantic::kSemanticCacheLabel,
                       [&run, total_ms] { start_finish_trace(run, kTraceCacheHit, total_ms); });
  return true;
}

// The reasoning blocks go; signs of personal data are logged (by label and
// trace id only). The screened answer is what is stored, sent and returned.
void screen_answer(QueryRun& run) {
  run.answer = strip_reasoning_blocks(run.answer);
  scan_output_for_pii(run.answer, run.trace_id);
}

// The citations of the vault passages and the web results. Blocking.
void cite_sources(QueryRun& run) {
  const auto keywords = run.forms.of(run.effective_query).keywords();
  run.citations = build_citations(*run.pool, run.chunk_ids, keywords, run.web_citations, run.web_query);
  // The lookup of the passages' documents may itself meet the damage: the
  // answer then goes without the vault, as when its search met it.
  if (!run.chunk_ids.empty() && !run.pool->damage().intact()) {
    run.vault_damaged = true;
    run.chunk_ids.clear();
    run.citations = build_citations(*run.pool, run.chunk_ids, keywords, run.web_citations, run.web_query);
  }
}

// A produced answer: the learning event, the audit, the last hop and the
// trace's completion, before the answer is screened.
void complete_answer(QueryRun& run, std::int64_t total_ms) {
  metrics::spawn_learning_event(run.app.runtime(), *run.pool, "response");
  start_audit(run);
  record_hop(run, observability::Completed{.total_ms = static_cast<std::uint32_t>(total_ms),
                                           .output_tokens = static_cast<std::uint32_t>(run.answer.size() / 4),
                                           .budget_status = observability::GovernorLevel::kNormal});
  start_finish_trace(run, kTraceCompleted, total_ms);
}

// The answer's cache row when the cache was asked and missed; the memory
// job goes into the background-job slot, through which the next question
// cancels it.
void start_post_answer_tasks(QueryRun& run) {
  if (run.cache_embedding) {
    (void)run.app.runtime().post_blocking([pool = run.pool, hash = blake3_hex(run.corrected_query),
                                           query = run.corrected_query, embedding = *run.cache_embedding,
                                           answer = run.answer, model = run.answering_model] {
      (void)query_semantic::store_semantic_cache_entry(*pool, hash, query, embedding, answer, model);
    });
  }
  preempt::register_background_job(start_memory_job(run.app, run.pool, run.args.session_id));
}

// ---- the driver ----

// The citations, the rows, then "chat-complete" and the result. Blocking.
void store_and_send(const Run& run) {
  cite_sources(*run);
  std::optional<std::string> citations_json;
  if (!run->citations.empty()) citations_json = json::Value(run->citations).dump();
  Status stored = chat::store_answer_rows(*run->pool, {.session_id = run->args.session_id,
                                                       .question = run->normalised_text,
                                                       .answering_model = run->answering_model,
                                                       .answer = run->answer,
                                                       .model_label = run->model_label,
                                                       .citations_json = std::move(citations_json)});
  if (!stored) return finish(*run, fail(stored.error().message));
  start_post_answer_tasks(*run);
  json::Value payload = answer_payload(run->citations, run->model_label, run->answer, run->args.session_id);
  if (run->vault_locked) payload.member("vault_locked") = true;
  if (run->vault_damaged) payload.member("vault_damaged") = true;
  run->app.emit(kChatCompleteEvent, payload);
  finish(*run, std::move(payload));
}

void answered(const Run& run, Result<std::string> outcome) {
  end_stage(*run);
  begin_stage(*run, QueryStage::kRowsAndSend);
  const std::int64_t total_ms = elapsed_ms(*run);
  if (!outcome) {
    start_finish_trace(*run, kTraceFailed, total_ms);
    log::info(kPipelineLogTarget, "[query] the model failed: {}", log::error_outline(outcome.error().message));
    return finish(*run, fail(outcome.error().message));
  }
  run->answer = std::move(*outcome);
  complete_answer(*run, total_ms);
  screen_answer(*run);
  // The citations and the rows go through the pool: blocking work.
  const bool queued = run->app.runtime().post_blocking([run] { store_and_send(run); });
  if (!queued) finish(*run, fail("the program is stopping"));
}

void ask_model(const Run& run) {
  if (run->live_data_answer) {
    // The router answered: its text takes the model's place.
    run->model_label = std::string(kLiveDataLabel);
    return answered(run, std::move(*run->live_data_answer));
  }
  // The label names what writes the answer: the local model, or the cloud
  // service and the model asked of it. Blocking (reads the settings).
  run->model_label = llm::chat_answer_label(run->app, *run->pool, run->answering_model);
  ask_model_with_tools(
      run->app, run->pool, run->state->governor,
      {.session_id = run->args.session_id,
       .trace_id = run->trace_id,
       .model = run->answering_model,
       .system_prompt = run->system_prompt,
       .temperature = run->temperature,
       .messages = run->messages,
       .intent = run->intent,
       .corrected_query = run->corrected_query,
       .web_switch = run->web_switch,
       .vault_had_passages = run->vault_had_passages,
       .prompt_has_vault_passages = !run->chunk_ids.empty()},
      [run](observability::ThoughtHop hop) { record_hop(*run, std::move(hop)); },
      [run](Result<std::string> outcome) { answered(run, std::move(outcome)); });
}

}  // namespace

std::string chat_system_prompt(const std::optional<std::string>& persona_prompt, std::string_view session_type,
                               const Clock& clock) {
  std::string prompt =
      llm::current_date_text(persona_prompt ? std::string_view(*persona_prompt) : llm::kDefaultPersonaPrompt, clock);
  prompt += llm::session_mode_text(session_type);
  return prompt;
}

json::Value answer_payload(const json::Array& citations, std::string_view model, std::string_view response,
                           std::string_view session_id) {
  json::Value payload;
  payload.member("citations") = citations;
  payload.member("model") = std::string(model);
  payload.member("response") = std::string(response);
  payload.member("session_id") = std::string(session_id);
  return payload;
}

void run_query_pipeline(const shell::AppHandle& app, std::shared_ptr<app_state::AppState> state,
                        std::shared_ptr<const db::DbPool> pool, std::shared_ptr<app_state::SpellCorrectorSlot> spell,
                        QueryArgs args, std::function<void(Result<json::Value>)> done) {
  auto run = std::make_shared<QueryRun>(QueryRun{.app = app,
                                                 .state = std::move(state),
                                                 .pool = std::move(pool),
                                                 .spell = std::move(spell),
                                                 .args = std::move(args),
                                                 .done = std::move(done)});
  if ((run->timings_observer = current_timings_observer())) {
    run->timings.session_id = run->args.session_id;
    run->timings.began = timing_now(*run);
  }
  // Nothing new starts once the program is stopping.
  if (run->app.runtime().shutdown_token().cancelled()) return finish(*run, fail(kRuntimeStopped));
  run->session_type = text::to_lower(run->args.session_type.value_or(std::string(kDefaultSessionType)));
  QueryRun& r = *run;
  timed(r, QueryStage::kSession, [&] { record_session(r); });
  take_start_instant(r);
  timed(r, QueryStage::kPreempt, [&] { preempt_background_job(r); });
  if (Status screened = timed(r, QueryStage::kScreen, [&] { return screen_input(r); }); !screened) {
    return finish(r, fail(screened.error().message));
  }
  timed(r, QueryStage::kSpelling, [&] { correct_spelling(r); });
  if (timed(r, QueryStage::kDirectAnswer, [&] { return direct_answer(r); })) return;
  timed(r, QueryStage::kThermal, [&] { check_thermal(r); });
  timed(r, QueryStage::kHistory, [&] { read_history(r); });
  timed(r, QueryStage::kRouting, [&] { route_question(r); });
  timed(r, QueryStage::kTrace, [&] { open_trace(r); });
  if (timed(r, QueryStage::kGroundTruth, [&] { return ground_truth_answer(r); })) return;
  timed(r, QueryStage::kRetrieval, [&] { retrieve_vault_context(r); });
  timed(r, QueryStage::kBriefing, [&] { gather_briefing(r); });
  timed(r, QueryStage::kWebSearch, [&] { search_web(r); });
  timed(r, QueryStage::kPrompt, [&] { assemble_prompt(r); });
  if (timed(r, QueryStage::kCacheLookup, [&] { return cached_answer(r); })) return;
  // The completion ends when the model's answer is back.
  begin_stage(r, QueryStage::kCompletion);
  ask_model(run);
}

std::string_view stage_name(QueryStage stage) {
  switch (stage) {
    case QueryStage::kSession:
      return "session record";
    case QueryStage::kPreempt:
      return "memory job preempted";
    case QueryStage::kScreen:
      return "normalisation and screen";
    case QueryStage::kSpelling:
      return "spelling";
    case QueryStage::kDirectAnswer:
      return "direct answers";
    case QueryStage::kThermal:
      return "thermal check";
    case QueryStage::kHistory:
      return "history";
    case QueryStage::kRouting:
      return "routing (nearest neighbours)";
    case QueryStage::kTrace:
      return "trace";
    case QueryStage::kGroundTruth:
      return "ground truth";
    case QueryStage::kRetrieval:
      return "retrieval";
    case QueryStage::kBriefing:
      return "briefing";
    case QueryStage::kWebSearch:
      return "web search";
    case QueryStage::kPrompt:
      return "prompt";
    case QueryStage::kCacheLookup:
      return "cache lookup";
    case QueryStage::kCompletion:
      return "completion";
    case QueryStage::kRowsAndSend:
      return "rows and send";
  }
  return "?";
}

void set_query_timings_observer(std::function<void(const QueryTimings&)> observer) {
  std::lock_guard lock(timings_observer_mu);
  timings_observer = observer ? std::make_shared<const TimingsObserver>(std::move(observer)) : nullptr;
}

Status register_pipeline_commands(shell::CommandRegistry& registry) {
  return registry.add_async(
      "submit_query",
      [](shell::CommandCall call, shell::Completion completion) {
        QueryArgs args{.text = call.text("text"),
                       .session_id = call.text("sessionId"),
                       .session_type = call.optional_text("sessionType"),
                       .stream = call.optional_boolean("stream"),
                       .image_data = call.optional_text("imageData")};
        run_query_pipeline(call.app(), call.shared_state<app_state::AppState>(), call.shared_state<db::DbPool>(),
                           call.shared_state<app_state::SpellCorrectorSlot>(), std::move(args), std::move(completion));
      },
      shell::HandlerOptions()
          .state<app_state::AppState>("state")
          .state<db::DbPool>("db")
          .state<app_state::SpellCorrectorSlot>("spell")
          .run_blocking());
}

}  // namespace kestro::query
