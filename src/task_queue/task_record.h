// An agent task as the task commands hand it to the user interface, and its
// mapping from the task listing's rows. Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::task_queue {

struct TaskRecord {
  std::string id;
  std::string task_type;
  std::optional<std::string> payload;
  std::string status;
  std::int64_t priority = 0;
  std::int64_t step_index = 0;
  std::int64_t max_steps = 0;
  std::int64_t retry_count = 0;
  std::optional<std::string> dead_letter_reason;
  std::optional<std::string> error_msg;
  std::string created_at;
  std::optional<std::string> completed_at;
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// Written in member order; an absent optional member as null.
constexpr auto json_fields(json::Tag<TaskRecord>) {
  return json::record<TaskRecord>(
      "TaskRecord", json::field("id", &TaskRecord::id), json::field("task_type", &TaskRecord::task_type),
      json::field("payload", &TaskRecord::payload), json::field("status", &TaskRecord::status),
      json::field("priority", &TaskRecord::priority), json::field("step_index", &TaskRecord::step_index),
      json::field("max_steps", &TaskRecord::max_steps), json::field("retry_count", &TaskRecord::retry_count),
      json::field("dead_letter_reason", &TaskRecord::dead_letter_reason),
      json::field("error_msg", &TaskRecord::error_msg), json::field("created_at", &TaskRecord::created_at),
      json::field("completed_at", &TaskRecord::completed_at));
}

// Rows with the twelve columns named as the members. Strict: a missing
// column, a value of another storage class or text that is not UTF-8 in any
// row fails the whole list, so the task list never shows a defaulted task.
Result<std::vector<TaskRecord>> task_from_row(const std::vector<db::Row>& rows);

}  // namespace kestro::task_queue
