// The goal planning loop of PLANNING tasks: the local chat model breaks the
// goal into numbered steps, carries out each step from the context gathered
// so far, checks each result (one corrected retry at most) and sums the
// steps up in one final answer. Every model call goes to llama-server's
// chat-completions endpoint with a client of its own.
//
// A run reports itself through "task-planning", "task-progress" (phases
// PLANNING, EXECUTING, VERIFYING), "task-completed" (phase COMPLETED) and, at
// the task's step limit, "agent-paused" with the row set PAUSED. The row's
// step index is 1 after the plan and s after step s. A run in which no step
// call answered fails with the last step call's error, so the task is tried
// again. Progress lines and log records carry lengths, never the goal, a
// step or a reply.
//
// Blocking: run it on the blocking pool. Each model call waits at most 120 s
// on the runtime's clock; a cancelled token stops the run at its next call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_executor.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro::agent {

inline constexpr std::string_view kTaskPlanningEvent = "task-planning";
inline constexpr std::string_view kAgentPausedEvent = "agent-paused";

inline constexpr std::chrono::seconds kChatCallTimeout{120};

inline constexpr std::string_view kPlanningPrompt =
    "You are a precise autonomous agent. Break the given goal into a numbered list of concrete, actionable steps. "
    "Output ONLY the numbered list \u2014 no preamble, no explanation. Maximum 8 steps.";
inline constexpr std::string_view kStepPrompt =
    "You are executing step {} of an agent plan. Context so far:\n\n{}\n\nExecute the following step precisely and "
    "concisely. Output ONLY the result.";
inline constexpr std::string_view kCheckPrompt =
    "You are a verification agent. You will be given a task step and the result produced by an execution agent. "
    "Determine if the result is correct, relevant, and non-hallucinatory.\nReply with EXACTLY one of:\nVERIFIED: "
    "<brief reason>\nRETRY: <what is wrong>\nNo other output.";
inline constexpr std::string_view kRetryPrompt =
    "Your previous attempt at this step was incorrect: {}\nRetry the step and correct the issue.";
inline constexpr std::string_view kSynthesisPrompt =
    "Synthesise the results of all executed steps into a clear, concise final answer for the original goal. Be "
    "direct and factual.";

inline constexpr float kPlanningTemperature = 0.3f;
inline constexpr float kStepTemperature = 0.5f;
inline constexpr float kCheckTemperature = 0.1f;
inline constexpr float kRetryTemperature = 0.4f;
inline constexpr float kSynthesisTemperature = 0.4f;

// The error of a plan without steps; the goal follows it.
inline constexpr std::string_view kNoStepsError = "PLANNING: LLM produced no steps for goal: ";

// Checks per step; the first failed check earns one retry call.
inline constexpr int kCheckAttempts = 2;

struct ChatMessage {
  std::string role;
  std::string content;
};

// One chat completion at LLAMA_SERVER_HOST + "/v1/chat/completions":
// the messages, "stream" false, the temperature in its shortest
// single-precision form and thinking switched off; no model and no token
// limit. The reply's trimmed text, or "LLM_UNREACHABLE: …", "LLM_ERROR
// <status>: <body>", "LLM_PARSE: …" or "LLM_EMPTY: no content in response".
// Its time-out runs on `scheduler`; `cancel` abandons the request.
Result<std::string> call_chat_llm(Scheduler& scheduler, const CancelToken& cancel,
                                  const std::vector<ChatMessage>& messages, float temperature);

// The steps of a plan: numbered lines ("1. …", "2) …", "10:: …") as
// written, "Step N: …" lines in lower case, each at least 4 bytes once its
// number is gone; every other line is skipped.
std::vector<std::string> parse_plan_steps(std::string_view plan);

// One run of a PLANNING task: the final answer, the pause text at the step
// limit, or the error.
Result<std::string> run_goal_plan(const TaskContext& context, const TaskRun& task);

}  // namespace kestro::agent
