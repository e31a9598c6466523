// The forms of a question's texts that its stages read: each text is
// normalised, screened, lower-cased, split into keywords and embedded (by the
// in-process embedder, and by Ollama's "nomic-embed-text") at most once, the
// first time a stage asks, and two equal texts (the corrected query and a
// rewrite that changed nothing) share their forms. The stages get the forms
// as parameters; none makes its own.
//
// One question's memo: its stages ask one after the other on the question's
// thread, so it takes no lock; no other thread may use it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::query {

using QuestionVector = std::vector<float>;
// Asks for a text's vector; nothing when none can be had.
using MakeVector = std::function<std::optional<QuestionVector>()>;

class QuestionForms {
 public:
  explicit QuestionForms(std::string text) : text_(std::move(text)) {}
  QuestionForms(const QuestionForms&) = delete;
  QuestionForms& operator=(const QuestionForms&) = delete;

  const std::string& text() const { return text_; }
  // normalise_input of the text.
  const std::string& normalised();
  // The text lower-cased.
  const std::string& lowered();
  // The query keywords of the lowered text, in their order, repeats kept.
  const std::vector<std::string>& keywords();
  // Whether the text holds an override phrase (the injection screen).
  bool injection();
  // The text's vector from the in-process embedder, and from Ollama: asked
  // through `make` the first time, kept after. A failed request is kept as
  // well: the text is not sent again, and a later stage goes without, as it
  // does when its own request fails.
  const std::optional<QuestionVector>& local_vector(const MakeVector& make);
  const std::optional<QuestionVector>& ollama_vector(const MakeVector& make);

 private:
  std::string text_;
  std::optional<std::string> normalised_;
  std::optional<std::string> lowered_;
  std::optional<std::vector<std::string>> keywords_;
  std::optional<bool> injection_;
  std::optional<std::optional<QuestionVector>> local_vector_;
  std::optional<std::optional<QuestionVector>> ollama_vector_;
};

// The forms of every text of one question, by text.
class QuestionFormsMemo {
 public:
  // The forms of `text`, made the first time it is named; the reference
  // stays valid as long as the memo.
  QuestionForms& of(std::string_view text);

 private:
  // A question has few texts (as typed, normalised, corrected, rewritten).
  std::vector<std::unique_ptr<QuestionForms>> forms_;
};

}  // namespace kestro::query
