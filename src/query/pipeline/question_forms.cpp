/*
 * Fills each form's slot on first request through one helper; the keywords and the injection
 * screen share the lowered text, and the memo finds a text's forms by exact, case-sensitive
 * comparison.
 */
#include "query/pipeline/question_forms.h"

#include <utility>

#include "query/context/prompt_context.h"
#include "query/input_pipeline/input_screen.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

template <class T, class Make>
const T& once(std::optional<T>& slot, Make&& make) {
  // For a vector the slot is an optional of an optional: a make that returned nothing still fills
  // the outer one, so it is not run again.
  if (!slot) slot.emplace(make());
  return *slot;
}

}  // namespace

const std::string& QuestionForms::normalised() {
  return once(normalised_, [&] { return normalise_input(text_); });
}

const std::string& QuestionForms::lowered() {
  return once(lowered_, [&] { return text::to_lower(text_); });
}

const std::vector<std::string>& QuestionForms::keywords() {
  return once(keywords_, [&] { return collect_query_keywords(lowered()); });
}

bool QuestionForms::injection() {
  return once(injection_, [&] { return detect_prompt_injection_lowered(lowered()).has_value(); });
}

const std::optional<QuestionVector>& QuestionForms::local_vector(const MakeVector& make) {
  return once(local_vector_, make);
}

const std::optional<QuestionVector>& QuestionForms::ollama_vector(const MakeVector& make) {
  return once(ollama_vector_, make);
}

QuestionForms& QuestionFormsMemo::of(std::string_view text) {
  for (const auto& forms : forms_) {
    if (forms->text() == text) return *forms;
  }
  // Each element sits behind its own pointer, so growing the vector leaves references returned
  // earlier valid.
  return *forms_.emplace_back(std::make_unique<QuestionForms>(std::string(text)));
}

}  // namespace kestro::query
