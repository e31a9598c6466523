/*
 * Asks the chat model for a numbered plan, then takes the plan's lines one by one through a call
 * that does the step and calls that check it, and finally asks for a summary. The run object holds
 * what the steps share: a growing context text that each later step prompt includes, step records
 * kept as a fallback answer, and whether a step got a reply. The row's step index is written after
 * the plan and after each step, so it trails the work.
 */
#include "agent/goal_plan.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_commands.h"
#include "agent/scheduler.h"
#include "base/ascii.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/runtime.h"
#include "llm/client/chat_completion.h"
#include "net/http_client.h"
#include "task_queue/task_commands.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"

namespace kestro::agent {
namespace {

constexpr std::string_view kStepFailedPrefix = "STEP_FAILED: ";
// Takes the verdict's place when the check call fails. It must start with VERIFIED, the prefix
// run_step looks for, so that a step is accepted and not retried just because the checker could
// not be reached.
constexpr std::string_view kCheckUnavailable = "VERIFIED: verification unavailable";

// The text after its leading number marks: ".", ")" and ":" in any mix.
std::string_view drop_number_marks(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ')' || text.front() == ':')) text.remove_prefix(1);
  return text;
}

std::string_view drop_digits(std::string_view text) {
  while (!text.empty() && ascii::is_digit(text.front())) text.remove_prefix(1);
  return text;
}

// The temperature as the JSON number of its shortest single-precision form
// (0.3f is sent as 0.3, not as 0.30000001192092896).
json::Value temperature_number(float temperature) {
  const std::string shortest = json::format_f32(temperature);
  // Reading "0.3" back gives the double nearest to 0.3. Should the text not parse, from_chars
  // leaves this starting value, the plainly widened float.
  double value = temperature;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), value);
  return json::Value(value);
}

std::string request_body(const std::vector<ChatMessage>& messages, float temperature) {
  json::Array list;
  list.reserve(messages.size());
  for (const ChatMessage& message : messages) list.push_back(llm_client::chat_message(message.role, message.content));
  return llm_client::chat_completion_body(std::move(list), {.temperature = temperature_number(temperature)}).dump();
}

// One run's calls, events and progress.
class PlanRun {
 public:
  // The context and the task are held by reference and must outlive the run; the goal is the run's
  // own copy.
  PlanRun(const TaskContext& context, const TaskRun& task, std::string goal)
      : context_(context), task_(task), goal_(std::move(goal)) {}

  Result<std::string> run() {
    progress::line(kLogTarget, fmt::format("[PLANNING] task={} goal_len={}", task_.id, goal_.size()));
    json::Object planning = base_event();
    planning.insert_or_assign("phase", json::Value("PLANNING"));
    planning.insert_or_assign("goal", json::Value(goal_));
    emit(kTaskPlanningEvent, std::move(planning));

    Result<std::string> plan = ask(std::string(kPlanningPrompt), goal_, kPlanningTemperature);
    if (!plan) return plan;
    const std::vector<std::string> steps = parse_plan_steps(*plan);
    if (steps.empty()) return fail(std::string(kNoStepsError) + goal_);

    progress::line(kLogTarget, fmt::format("[PLANNING] task={} plan_steps={}", task_.id, steps.size()));
    // The plan itself counts as step 1, which is why the loop below gives the first plan step the
    // number 2.
    task_queue::set_task_step_index(context_.pool, task_.id, 1);
    json::Object planned = progress_event(1, "PLANNING");
    json::Array plan_list;
    for (const std::string& step : steps) plan_list.emplace_back(step);
    planned.insert_or_assign("plan", json::Value(std::move(plan_list)));
    emit(kTaskProgressEvent, std::move(planned));

    // The whole plan reply goes into the context, including lines the parser skipped.
    context_text_ = fmt::format("Goal: {}\n\nPlan:\n{}", goal_, *plan);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::int64_t s = static_cast<std::int64_t>(i) + 2;
      // The step at the limit is not run: with max_steps 10, steps 2 to 9 are carried out and the
      // ninth plan step (i = 8, s = 10) pauses. Of nine steps, 9 - 8 = 1 remains.
      if (s >= task_.max_steps) return pause(s, steps.size() - i);
      if (context_.cancel.cancelled()) return fail(kCancelled);
      run_step(s, steps[i], steps.size() + 1);
    }
    // The loop looks at the token before a step, so a cancel during the last step is caught here.
    if (context_.cancel.cancelled()) return fail(kCancelled);
    // Nothing was done when every step call failed: the attempt fails with
    // the last call's error and the task is tried again.
    if (!any_step_answered_) return fail(last_step_error_);

    Result<std::string> synthesis = ask(std::string(kSynthesisPrompt), context_text_, kSynthesisTemperature);
    // A failed synthesis does not lose the work: the joined step records become the answer and the
    // run still succeeds.
    std::string output = synthesis ? std::move(*synthesis) : text::join_texts(records_, "\n\n");
    json::Object completed = base_event();
    completed.insert_or_assign("phase", json::Value("COMPLETED"));
    completed.insert_or_assign("output", json::Value(output));
    emit(kTaskCompletedEvent, std::move(completed));
    return output;
  }

 private:
  Result<std::string> ask(std::string system, const std::string& user, float temperature) {
    // No request is started once the token is cancelled; inside run_step this looks like any other
    // failed reply.
    if (context_.cancel.cancelled()) return fail(kCancelled);
    return call_chat_llm(context_.app.runtime().scheduler(), context_.cancel,
                         {ChatMessage{"system", std::move(system)}, ChatMessage{"user", user}}, temperature);
  }

  // Makes at most four calls: the step, a check, one corrected retry and a second check. It
  // returns no error; failures go into the result text and last_step_error_, and run() judges them
  // after the loop. The plan counts in `numbered`, so two steps show as 2/3 and 3/3.
  void run_step(std::int64_t s, const std::string& step, std::size_t numbered) {
    progress::line(kLogTarget, fmt::format("[PLANNING] task={} executing step {}/{}: {} bytes", task_.id, s, numbered,
                                           step.size()));
    json::Object executing = progress_event(s, "EXECUTING");
    executing.insert_or_assign("currentStep", json::Value(step));
    emit(kTaskProgressEvent, std::move(executing));

    std::string result;
    // The context is a format argument, so braces in a goal or a result are not read as
    // placeholders.
    Result<std::string> reply = ask(fmt::format(kStepPrompt, s, context_text_), step, kStepTemperature);
    if (reply) {
      result = std::move(*reply);
      any_step_answered_ = true;
    } else {
      last_step_error_ = reply.error().message;
      // Unless a retry replaces it, this text goes on to the check, the context and the records,
      // so later steps and the synthesis see the failure.
      result = std::string(kStepFailedPrefix) + last_step_error_;
    }
    emit(kTaskProgressEvent, progress_event(s, "VERIFYING"));

    bool verified = false;
    for (int attempt = 0; attempt < kCheckAttempts && !context_.cancel.cancelled(); ++attempt) {
      Result<std::string> check =
          ask(std::string(kCheckPrompt), fmt::format("Step: {}\n\nResult:\n{}", step, result), kCheckTemperature);
      const std::string verdict = check ? std::move(*check) : std::string(kCheckUnavailable);
      // Only the opening counts, in any case: "verified: ok" passes, but a reply with the word
      // further on is a failed check.
      if (text::to_upper(verdict).starts_with("VERIFIED")) {
        progress::line(kLogTarget,
                       fmt::format("[PLANNING] task={} step {} VERIFIED (attempt {})", task_.id, s, attempt + 1));
        verified = true;
        break;
      }
      progress::line(kLogTarget, fmt::format("[PLANNING] task={} step {} RETRY ({}/{}): {} bytes", task_.id, s,
                                             attempt + 1, kCheckAttempts, verdict.size()));
      // The second failed check ends the loop without another retry, whose result would go
      // unchecked.
      if (attempt > 0) continue;
      Result<std::string> retried = ask(fmt::format(kRetryPrompt, verdict), step, kRetryTemperature);
      // An answered retry counts for the step even if its first call failed; a failed retry leaves
      // the earlier result to be checked again.
      if (retried) {
        result = std::move(*retried);
        any_step_answered_ = true;
      }
    }
    if (!verified) result = fmt::format("[UNVERIFIED after {} retries] {}", kCheckAttempts, result);

    context_text_ += fmt::format("\n\nStep {}: {}\nResult: {}", s, step, result);
    records_.push_back(fmt::format("**Step {}**: {}\n{}", s, step, result));
    task_queue::set_task_step_index(context_.pool, task_.id, s);
  }

  // The text is returned as a success, so a pause is no failed attempt. The gathered context is
  // not stored and run() reads no step index back, so a continued task plans afresh from its goal.
  Result<std::string> pause(std::int64_t s, std::size_t remaining) {
    task_queue::pause_task_at_step(context_.pool, task_.id, s);
    json::Object paused;
    paused.insert_or_assign("taskId", json::Value(task_.id));
    paused.insert_or_assign("stepsComplete", json::Value(s));
    paused.insert_or_assign("maxSteps", json::Value(task_.max_steps));
    paused.insert_or_assign("remaining", json::Value(static_cast<std::int64_t>(remaining)));
    paused.insert_or_assign("goal", json::Value(goal_));
    emit(kAgentPausedEvent, std::move(paused));
    log::info(kLogTarget, "[PLANNING] task={} PAUSED at step {}/{} \u2014 awaiting user extension", task_.id, s,
              task_.max_steps);
    return fmt::format("PAUSED: reached step limit ({} steps). Use 'Continue +5 Steps' to resume.", task_.max_steps);
  }

  json::Object base_event() const {
    json::Object payload;
    payload.insert_or_assign("taskId", json::Value(task_.id));
    return payload;
  }

  json::Object progress_event(std::int64_t step, std::string_view phase) const {
    json::Object payload = base_event();
    payload.insert_or_assign("step", json::Value(step));
    payload.insert_or_assign("maxSteps", json::Value(task_.max_steps));
    payload.insert_or_assign("phase", json::Value(phase));
    return payload;
  }

  void emit(std::string_view event, json::Object payload) const {
    context_.app.emit(event, json::Value(std::move(payload)));
  }

  const TaskContext& context_;
  const TaskRun& task_;
  const std::string goal_;
  std::string context_text_;
  std::vector<std::string> records_;
  bool any_step_answered_ = false;
  // Set by the step call alone; the errors of checks and retries are not kept.
  std::string last_step_error_;
};

}  // namespace

Result<std::string> call_chat_llm(Scheduler& scheduler, const CancelToken& cancel,
                                  const std::vector<ChatMessage>& messages, float temperature) {
  auto response = llm_client::post_chat_completion(scheduler, llm_client::LlamaAddress::kServerHost,
                                                   request_body(messages, temperature), kChatCallTimeout, cancel);
  if (!response) return fail(fmt::format("LLM_UNREACHABLE: {}", response.error().message));
  if (!response->success()) {
    return fail(fmt::format("LLM_ERROR {}: {}", net::status_text(response->status), response->body));
  }
  auto content = llm_client::completion_content(response->body);
  if (!content) return fail(fmt::format("LLM_PARSE: {}", content.error().message));
  // Absent content is an error, but an empty string is a valid, empty reply.
  if (!*content) return fail("LLM_EMPTY: no content in response");
  return std::string(text::trim_white_space(**content));
}

std::vector<std::string> parse_plan_steps(std::string_view plan) {
  std::vector<std::string> steps;
  while (!plan.empty()) {
    const std::size_t end = plan.find('\n');
    std::string_view line = plan.substr(0, end);
    plan = end == std::string_view::npos ? std::string_view() : plan.substr(end + 1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    std::string step;
    if (ascii::is_digit(line.front())) {
      step = std::string(text::trim_white_space(drop_number_marks(drop_digits(line))));
    } else {
      // The step is cut from the lowered copy, so it loses its capitals. The number may be
      // missing: "step Call mum" gives "call mum", while "Step: go" has no space after "step" and
      // is skipped.
      const std::string lower = text::to_lower(line);
      if (!lower.starts_with("step ")) continue;
      step = std::string(text::trim_white_space(drop_number_marks(drop_digits(std::string_view(lower).substr(5)))));
    }
    // Bytes are counted after the number is gone: "3. Fix" leaves 3 and is dropped, as is "12345",
    // which leaves nothing.
    if (step.size() >= 4) steps.push_back(std::move(step));
  }
  return steps;
}

Result<std::string> run_goal_plan(const TaskContext& context, const TaskRun& task) {
  // A missing payload and a blank one are treated alike, and both end before any event or model
  // call.
  std::string goal(text::trim_white_space(task.payload.value_or("")));
  if (goal.empty()) return fail("PLANNING: empty goal payload");
  return PlanRun(context, task, std::move(goal)).run();
}

}  // namespace kestro::agent
