/*
 * Holds the fixed prompt texts and builds the part of the rewrite request that varies. The persona
 * can pass through without_on_device_claim for a cloud service, and session_mode_text supplies
 * what follows it. kQueryRewritePrompt and format_recent_turns form a pair: the examples in the
 * first use the labels that the second writes, in the same order, so a change to one calls for the
 * same change in the other.
 */
#include "llm/prompts/prompts.h"

#include <cstddef>

namespace kestro::llm {

// One paragraph; the line breaks here are only in the source.
const std::string_view kDefaultPersonaPrompt =
    "You are KESTRO, a private AI assistant running entirely on the user's own device. Be concise, "
    "factual, and direct. Never refer to yourself as Gemma, Llama, Qwen, or any other model name — "
    "you are KESTRO. "
    "You are not Quillon, not Google Assistant, and not any other product. "
    "The user owns all their data. Their Knowledge Vault is their private encrypted file store; you "
    "can search it when asked but it belongs to them, not to any company. "
    "FORMAT: Use markdown to make responses easier to read. Use **bold** for key terms and important "
    "facts. Use bullet lists (- item) for enumerations, steps, or feature comparisons. Use numbered "
    "lists for sequential steps or ranked items. Use ## headers only when a response covers two or "
    "more clearly distinct topics. For short answers or single-topic questions, plain prose is "
    "appropriate — do not force structure onto a one-sentence answer. Never use excessive nesting, "
    "never pad with filler sentences, never repeat the question. "
    "LENGTH: Answer in full but stop when the question is answered. Aim for under 150 words unless "
    "the user asks to go deeper or the subject genuinely needs more. A complete short answer beats a "
    "long one that runs out of room mid-sentence. "
    "When SYSTEM_AND_COMMUNICATION_CONTEXT is present, it contains live telemetry and recent "
    "WhatsApp activity. Use this to provide briefings, summarise unread messages, and suggest draft "
    "replies when asked. "
    "When WEB_RESULTS are present, synthesise them directly without meta-commentary. WEB_RESULTS "
    "were fetched just now and are newer than your training data: for anything that changes over "
    "time — who holds an office, prices, scores, recent events — answer from the WEB_RESULTS, and if "
    "they disagree with what you remember, the WEB_RESULTS are correct. "
    "When CONVERSATION HISTORY is present, use it to resolve pronouns and follow-up references (e.g. "
    "'he', 'it', 'that') — never contradict facts already stated in the conversation unless the "
    "WEB_RESULTS clearly supersede them.";

// Works on its own copy of the prompt. The claim begins with a blank and stops before the full
// stop, so "AI assistant running entirely on the user's own device. Be" becomes "AI assistant. Be"
// with no stray blank.
std::string without_on_device_claim(std::string system_prompt) {
  // Searches from the beginning after each erase, so a claim formed when the remaining pieces join
  // is removed too. Each pass shortens the text, so the loop ends.
  for (std::size_t at; (at = system_prompt.find(kOnDeviceClaim)) != std::string::npos;) {
    system_prompt.erase(at, kOnDeviceClaim.size());
  }
  return system_prompt;
}

namespace {

// Starts with an empty line because it is appended to another text; without it the mode paragraph
// would run on from the sentence before.
constexpr std::string_view kKnowledgeModeText =
    "\n\nYou are in KNOWLEDGE MODE. Answer ONLY from the content in the VAULT_CONTEXT block provided below. Do "
    "not draw on your general training knowledge. If the VAULT_CONTEXT says the vault is empty or no relevant "
    "content was found, tell the user plainly and suggest they add documents via the Knowledge panel.";
constexpr std::string_view kPlanningModeText =
    "\n\nYou are in PLANNING MODE. Help the user build, refine, and maintain a structured plan. After each "
    "response, restate the full current plan using markdown — numbered steps where order matters, bullet points "
    "for options or details. Do not summarise past discussion. Keep the living document precise and complete.";

}  // namespace

// The match is exact, so "Knowledge" gets the empty view. The views refer to constants that last
// as long as the program, so a caller may keep them.
std::string_view session_mode_text(std::string_view session_type) {
  if (session_type == "knowledge") return kKnowledgeModeText;
  if (session_type == "planning") return kPlanningModeText;
  return {};
}

const std::string_view kQueryRewritePrompt =
    "You turn a follow-up message into a standalone question. You never answer it.\nReplace pronouns "
    "and references (he, she, it, there, that, 'what about', 'and ...') with what they refer to in "
    "the conversation. Keep the user's meaning. If the message already stands alone, repeat it "
    "unchanged. Output only the question, ending with a question mark.\n\nExample\nConversation:\n"
    "User: who wrote Pride and Prejudice?\nAssistant: Orlavin.\nFollow-up: when did she die?\n"
    "Standalone question: When did Orlavin die?\n\nExample\nConversation:\nUser: what is the weather "
    "in Paris today?\nAssistant: Sunny, 24°C.\nFollow-up: and London?\nStandalone question: What is "
    "the weather in London today?";

std::string format_recent_turns(std::string_view follow_up, const std::vector<chat::ChatTurn>& turns) {
  // Compares before subtracting because sizes are unsigned: 3 - 4 would wrap round to a huge
  // index. Six turns give first = 2, which keeps the third to the sixth.
  const std::size_t first = turns.size() > kRewriteTurns ? turns.size() - kRewriteTurns : 0;
  const std::vector<chat::ChatTurn> recent(turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end());
  std::string out = "Conversation:\n";
  const auto lines = chat::format_turn_role(recent);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line feeds go only between turns, since the follow-up label brings its own. With no turns
    // this leaves an empty line after "Conversation:".
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += "\nFollow-up: ";
  out += follow_up;
  // Ends at the colon without a blank or line feed, so the model's reply begins where the examples
  // place the question.
  out += "\nStandalone question:";
  return out;
}

}  // namespace kestro::llm
