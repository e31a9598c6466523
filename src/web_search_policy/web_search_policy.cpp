/*
 * Splits text into lower-cased words, tests them against fixed lists and joins the results with
 * the switch and the vault's hits into one decision. Both text checks go through
 * split_policy_words, so list entries must be lower case, with a plain apostrophe and no final
 * "'s", or they never match. The order of the checks is their precedence: the switch, then
 * privacy, then the vault's hits, and time sensitivity last, so a word like "latest" cannot make a
 * private question public.
 */
#include "web_search_policy/web_search_policy.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "text/unicode.h"

namespace kestro::web_search_policy {
namespace {

// Personal and business words: near "my" or "our", or anywhere in a
// question about what we did, they make a question private.
constexpr std::array<std::string_view, 80> kContextWords = {
    "client",   "customer", "manager",  "boss",    "colleague",  "coworker",  "employee",    "staff",
    "team",     "partner",  "supplier", "vendor",  "accountant", "lawyer",    "assistant",   "shareholder",
    "investor", "board",    "patient",  "contact", "lead",       "invoice",   "receipt",     "bill",
    "payment",  "expense",  "budget",   "revenue", "sales",      "profit",    "salary",      "payroll",
    "tax",      "bank",     "balance",  "account", "quote",      "order",     "deal",        "pipeline",
    "price",    "pricing",  "rate",     "report",  "contract",   "agreement", "proposal",    "document",
    "doc",      "file",     "folder",   "note",    "notes",      "vault",     "spreadsheet", "presentation",
    "deck",     "minutes",  "email",    "mail",    "inbox",      "message",   "chat",        "whatsapp",
    "telegram", "letter",   "meeting",  "call",    "calendar",   "schedule",  "appointment", "task",
    "reminder", "project",  "deadline", "company", "business",   "office",    "shop",        "store",
};

// The user's own affairs: near "my" or "our" they make a question private
// ("when does my home insurance policy renew"), so it never reaches a
// search engine.
constexpr std::array<std::string_view, 36> kPersonalAffairWords = {
    "policy",    "policies",  "insurance", "insurer",  "premium", "claim",   "excess",       "deductible",
    "mortgage",  "loan",      "debt",      "credit",   "savings", "pension", "retirement",   "investment",
    "portfolio", "rent",      "lease",     "landlord", "tenancy", "payslip", "paycheck",     "wage",
    "income",    "benefit",   "health",    "medical",  "doctor",  "dentist", "prescription", "medication",
    "diagnosis", "treatment", "passport",  "visa",
};

// Verbs that make a following "me" private ("who emailed me").
constexpr std::array<std::string_view, 23> kMessageVerbs = {
    "owe",     "pay",     "sent",    "send",     "owes",     "owed",      "paid",   "told",
    "cc'd",    "email",   "wrote",   "asked",    "emails",   "texted",    "called", "booked",
    "emailed", "message", "replied", "messaged", "invoiced", "forwarded", "cc",
};

// Compared as whole words without the plural rule, so "price" and "prices" each need an entry.
constexpr std::array<std::string_view, 27> kTimeSensitiveWords = {
    "now",      "ceo",      "news",     "live",     "today",    "price",     "score",     "prime",     "stock",
    "latest",   "prices",   "scores",   "update",   "stocks",   "current",   "tonight",   "weather",   "updates",
    "breaking", "forecast", "election", "minister", "released", "currently", "headlines", "yesterday", "president",
};

constexpr std::array<std::string_view, 5> kPastTenseAsks = {"did", "had", "was", "have", "were"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A word of the list, or one with "s" or "es" added.
template <std::size_t N>
bool listed_or_plural(const std::array<std::string_view, N>& list, std::string_view word) {
  // The search goes on when an entry is a prefix but the rest does not fit. "bosses" is "boss"
  // plus "es"; "invoiced" leaves "d" and fails; "policies" does not begin with "policy", so it has
  // its own entry.
  return std::any_of(list.begin(), list.end(), [word](std::string_view c) {
    if (!word.starts_with(c)) return false;
    const std::string_view rest = word.substr(c.size());
    return rest.empty() || rest == "s" || rest == "es";
  });
}

// The piece without apostrophes at either end, then without a final "'s".
std::string policy_word(std::string piece) {
  const std::size_t first = piece.find_first_not_of('\'');
  // A piece of apostrophes alone ends here, since substr would throw on npos.
  if (first == std::string::npos) return {};
  piece = piece.substr(first, piece.find_last_not_of('\'') - first + 1);
  // The outer apostrophes are gone by now, so "'boss's'" has become "boss's" and ends as "boss".
  // Just one "'s" is cut, and "cc'd" stays whole for the verb list.
  if (piece.ends_with("'s")) piece.resize(piece.size() - 2);
  return piece;
}

}  // namespace

std::string_view decision_text(WebSearchDecision decision) {
  switch (decision) {
    case WebSearchDecision::kAllowed:
      return "allowed";
    case WebSearchDecision::kSwitchedOff:
      return "switched_off";
    case WebSearchDecision::kPrivate:
      return "private";
    case WebSearchDecision::kVault:
      return "vault";
  }
  // Reached only by a value outside the enumerators.
  return "allowed";
}

std::vector<std::string> split_policy_words(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::vector<std::string> words;
  std::string piece;
  auto end_piece = [&] {
    std::string word = policy_word(std::move(piece));
    if (!word.empty()) words.push_back(std::move(word));
    // The piece was moved from and its content is unspecified, so it is cleared before the next
    // word. Separators in a row give empty pieces, which add no word.
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t start = pos;
    char32_t c = text::next_char(lowered, pos);
    if (c == U'\u2018' || c == U'\u2019') c = U'\'';
    if (c == U'\'') {
      piece.push_back('\'');
    } else if (text::is_letter_or_digit(c)) {
      // next_char has moved pos past the whole character, so all bytes of a multi-byte letter are
      // copied.
      piece.append(lowered, start, pos - start);
    } else {
      end_piece();
    }
  }
  // The last word has no separator behind it to end it.
  end_piece();
  return words;
}

bool is_context_word(std::string_view word) { return listed_or_plural(kContextWords, word); }

bool is_personal_affair_word(std::string_view word) { return listed_or_plural(kPersonalAffairWords, word); }

bool is_private_context(std::string_view text) {
  const std::vector<std::string> words = split_policy_words(text);
  // Taken over the whole text, because in "what did we agree with the client" the context word
  // comes well after the ask.
  const bool any_context =
      std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_context_word(w); });
  for (std::size_t j = 0; j < words.size(); ++j) {
    const std::string& word = words[j];
    if (word == "my" || word == "our") {
      // The bound is exclusive: with "my" at 0 it is 5, so words 1 to 4 are looked at, fewer when
      // the text ends sooner.
      const std::size_t last = std::min(words.size(), j + 5);
      for (std::size_t k = j + 1; k < last; ++k) {
        if (is_context_word(words[k]) || is_personal_affair_word(words[k])) return true;
      }
    }
    // Only the word directly before counts, and a leading "me" has none.
    if (word == "me" && j > 0 && listed(kMessageVerbs, words[j - 1])) return true;
    if (listed(kPastTenseAsks, word) && j + 1 < words.size() && (words[j + 1] == "we" || words[j + 1] == "i") &&
        any_context) {
      return true;
    }
  }
  return false;
}

bool is_time_sensitive(std::string_view text) {
  const std::vector<std::string> words = split_policy_words(text);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return listed(kTimeSensitiveWords, w); });
}

WebSearchDecision needs_web_search(std::string_view query, std::string_view message, bool enabled,
                                   bool has_vault_hits) {
  if (!enabled) return WebSearchDecision::kSwitchedOff;
  if (is_private_context(query)) return WebSearchDecision::kPrivate;
  // The query is known not to be private by now, but it may be a neutral rewrite of a private
  // message, so the message is tested too.
  const bool private_message = is_private_context(message);
  if (!has_vault_hits || private_message) {
    return private_message ? WebSearchDecision::kPrivate : WebSearchDecision::kAllowed;
  }
  // Here the vault has passages and neither text is private. Only the query is tested for time
  // words, not the message.
  return is_time_sensitive(query) ? WebSearchDecision::kAllowed : WebSearchDecision::kVault;
}

bool parse_bool_flag(std::optional<std::string_view> value) {
  if (!value) return true;
  // Trimming takes Unicode white space, such as U+2003 around "off", while the lower-casing is
  // ASCII only.
  const std::string flag = ascii::to_lower(text::trim_white_space(*value));
  return flag != "0" && flag != "off" && flag != "false";
}

}  // namespace kestro::web_search_policy
