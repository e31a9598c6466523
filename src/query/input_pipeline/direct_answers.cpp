/*
 * Answers a question from fixed tables, arithmetic and the clock, and returns nothing when the
 * model is needed. The text overload of the entry point normalises, lower-cases and screens the
 * question, then hands it to the overload that runs the matchers in turn until one answers. A
 * matcher returns nothing when the question is not of its kind, which passes it on. Two forms of
 * the text are in use: the trimmed one, which keeps a closing question mark, and the prepared one,
 * which does not. No answer is kept between calls.
 */
#include "query/input_pipeline/direct_answers.h"

#include <array>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "query/input_pipeline/input_screen.h"
#include "query/input_pipeline/question_text.h"
#include "query/input_pipeline/unit_conversions.h"
#include "text/number_text.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Holds views only, so the phrases and the answer must outlive the row; the table below fills them
// with string literals.
struct PhraseAnswer {
  std::vector<std::string_view> phrases;
  std::string_view answer;
};

// Compared with the small-talk text as whole texts.
const std::vector<PhraseAnswer>& small_talk_table() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  // Phrases must be lower case, as they are compared with lower-cased text, and a variant with a
  // question mark needs its own entry.
  static const std::vector<PhraseAnswer> table = {
      {{"k", "ok", "okay", "sure", "noted", "got it", "alright", "understood"},
       "Got it. What would you like to do next?"},
      {{"hi", "yo", "hey", "sup", "hiya", "hello", "howdy", "greetings"}, "Hello! How can I help you today?"},
      {{"no", "yes", "yep", "yup", "nah", "yeah", "nope"}, "Understood. Is there anything else I can help with?"},
      {{"ty", "thx", "thanks", "cheers", "thank you", "appreciate it"}, "You're welcome!"},
      {{"bye", "cya", "later", "goodbye", "see you", "farewell"}, "Goodbye! Feel free to come back anytime."},
      {{"hi?", "ping", "test", "hey?", "hello?"}, "I'm here. Go ahead."},
      {{"help", "help?"},
       "Here are some things I can help with:\n• Answer questions\n• Search your documents "
       "(vault)\n• Browse the web\n• Summarise text\n\nJust type your question or request."},
      {{"night", "goodnight", "good night"}, "Good night! Rest well."},
      {{"morning", "good morning"}, "Good morning! What can I help you with today?"},
      {{"afternoon", "good afternoon"}, "Good afternoon! How can I assist you?"},
      {{"evening", "good evening"}, "Good evening! What can I do for you?"},
      {{"what up", "whats up", "what's up"}, "All systems operational. What can I help you with?"},
      {{"how are you", "how do you do", "how's it going", "how are you doing"},
       "I'm KESTRO, running well and ready to help. What do you need?"},
      {{"who are you", "who are you?", "what are you", "what are you?"},
       "I'm KESTRO, your assistant on this computer. How can I help?"},
      {{"are you an ai", "are you a bot", "are you an ai?", "are you a bot?"},
       "Yes. I am KESTRO, a local AI assistant running entirely on your device."},
      {{"what do you do", "what can you do", "what do you do?", "what can you do?"},
       "I can answer questions, search your documents, browse the web, and run local AI — all "
       "privately on your device. What do you need?"},
      {{"what's your name", "what is your name", "what's your name?", "what is your name?"}, "My name is KESTRO."},
  };
  return table;
}

constexpr std::string_view kGreetingAnswer = "Hello! What can I help you with?";
constexpr std::string_view kDivisionByZero = "Division by zero is undefined.";
constexpr std::string_view kCannotDivideByZero = "Cannot divide by zero.";

// Rows are searched from the top and the first equal phrase wins. "hello!" equals no phrase and
// falls through to the later matchers.
std::optional<std::string> answer_small_talk(std::string_view small_talk) {
  for (const PhraseAnswer& row : small_talk_table()) {
    for (const std::string_view phrase : row.phrases) {
      if (small_talk == phrase) return std::string(row.answer);
    }
  }
  return std::nullopt;
}

// Accepts at most three words, so "hey you all" is greeted while "hi there how are you" is left
// for the model. The blank that ends each prefix keeps "hithere" out. A bare "hi" does not get
// this far, as the table has answered it.
std::optional<std::string> answer_greeting_prefix(std::string_view small_talk) {
  if (small_talk.size() < 3 || text::split_white_space(small_talk).size() > 3) return std::nullopt;
  for (const std::string_view prefix : {"hi ", "hello ", "hey "}) {
    if (small_talk.starts_with(prefix)) return std::string(kGreetingAnswer);
  }
  return std::nullopt;
}

// One operation between two numbers. Nothing when no operator applies or an
// operand does not read as a number.
std::optional<std::string> answer_calculation(std::string_view prepared) {
  std::string_view stripped = prepared;
  for (const std::string_view prefix : {"what is", "what's", "calculate", "compute", "solve"}) {
    stripped = strip_repeated_prefix(stripped, prefix);
  }
  std::string expression(prepared_text(trim_text(stripped)));
  // These must be replaced while the blanks are still in the text, because the word patterns
  // include them. The blanks around "x" also keep a letter inside a word from turning into a
  // multiplication sign.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWords = {{
      {" plus ", "+"},
      {" minus ", "-"},
      {" times ", "*"},
      {" multiplied by ", "*"},
      {" divided by ", "/"},
      {" x ", "*"},
      {"×", "*"},
      {"÷", "/"},
  }};
  for (const auto& [word, symbol] : kWords) expression = replace_all(expression, word, symbol);
  // Drops the blanks by joining the pieces, so "10 / 4" becomes "10/4".
  expression = [&] {
    std::string joined;
    for (const std::string_view piece : text::split_white_space(expression)) joined.append(piece);
    return joined;
  }();

  // A view into the expression, taken after its last change; changing the string further down
  // would leave the view dangling.
  const std::string_view expr = expression;
  // A minus at the very start is a sign, not an operator. For "-5+3" the search starts at the 5,
  // finds "+", and the operands are -5 and 3.
  const std::size_t search_from = expr.starts_with('-') ? 1 : 0;
  // Operators are tried in this fixed order, whatever their order in the text, and only the first
  // occurrence of each is looked at.
  for (const char op : {'+', '-', '*', '/'}) {
    const std::size_t at = expr.find(op, search_from);
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view right_text = expr.substr(at + 1);
    // A minus is not in this list, so the right operand may carry a sign: "5+-3" splits into 5 and
    // -3. An empty right side, as in "4+", only moves on to the next operator.
    if (right_text.empty() || right_text.find_first_of("*+/") != std::string_view::npos) continue;
    const auto left = text::parse_number(expr.substr(0, at));
    const auto right = text::parse_number(right_text);
    // Gives up at once instead of trying the other operators. This also turns away text that
    // merely holds an operator sign: "60 mph in km/h" splits at "/" into "60mphinkm" and "h", and
    // the question goes on to the unit conversions.
    if (!left || !right) return std::nullopt;
    double result = 0;
    switch (op) {
      case '+':
        result = *left + *right;
        break;
      case '-':
        result = *left - *right;
        break;
      case '*':
        result = *left * *right;
        break;
      // Only "/" gets here. The divisor is tested before the division, and the comparison holds
      // for negative zero too.
      default:
        if (*right == 0) return std::string(kDivisionByZero);
        result = *left / *right;
    }
    // Whole results below 10^15 are written without decimals, others with up to six. Infinity
    // fails the size test and takes the second way. Adding 0.0 below turns negative zero into
    // zero, so "-0*5" gives 0 and not -0.
    const bool whole = std::fabs(result) < 1e15 && std::trunc(result) == result;
    return fmt::format("The answer is {}.",
                       whole ? text::write_plain_number(result + 0.0) : text::write_trimmed_number(result, 6));
  }
  return std::nullopt;
}

// Handles "x% of y" and "x% off y". Both wordings are first brought to the "%" form, then the
// number before the first "%" and the one after "of" or "off" are read. Whatever does not fit
// gives nothing.
std::optional<std::string> answer_share_or_discount(std::string_view percent_text) {
  std::string text = replace_all(percent_text, " percent of ", "% of ");
  text = replace_all(text, " percent off ", "% off ");
  const std::size_t sign = text.find('%');
  if (sign == std::string::npos) return std::nullopt;
  const auto x = parse_typed_number(std::string_view(text).substr(0, sign));
  if (!x) return std::nullopt;
  const std::string_view rest = trim_text(std::string_view(text).substr(sign + 1));
  // "of " with its blank does not match "off ", so the two forms cannot be confused. The offsets 4
  // and 3 below are the lengths of these two words with their blank.
  const bool discount = rest.starts_with("off ");
  if (!discount && !rest.starts_with("of ")) return std::nullopt;
  const auto y = parse_typed_number(rest.substr(discount ? 4 : 3));
  if (!y) return std::nullopt;
  // For 15% off 80 the part is 15 * 80 / 100 = 12, giving 68.00 with a saving of 12.00; for 15% of
  // 80 the part itself is the answer.
  const double part = *x * *y / 100;
  if (discount) {
    return fmt::format("{}% off {} is **{}** (saving {}).", text::write_plain_number(*x), text::write_plain_number(*y),
                       text::write_fixed_number(*y - part, 2), text::write_fixed_number(part, 2));
  }
  return fmt::format("{}% of {} is **{}**.", text::write_plain_number(*x), text::write_plain_number(*y),
                     text::write_fixed_number(part, 2));
}

// The phrase found splits the text into the two numbers, and its length tells where the second one
// starts, so phrase and position must be changed together.
std::optional<std::string> answer_ratio(std::string_view percent_text) {
  std::string_view phrase = "is what percent of";
  std::size_t at = percent_text.find(phrase);
  if (at == std::string_view::npos) {
    phrase = "as a percentage of";
    at = percent_text.find(phrase);
  }
  if (at == std::string_view::npos) return std::nullopt;
  const auto x = parse_typed_number(percent_text.substr(0, at));
  const auto y = parse_typed_number(percent_text.substr(at + phrase.size()));
  if (!x || !y) return std::nullopt;
  // Has to come before the division, which would otherwise give infinity or not-a-number.
  if (*y == 0) return std::string(kCannotDivideByZero);
  // 30 of 150 gives 20 and is written whole; 1 of 3 gives 33.333… and is cut to two decimals,
  // 33.33.
  const double q = *x / *y * 100;
  const std::string share = std::trunc(q) == q ? text::write_plain_number(q + 0.0) : text::write_trimmed_number(q, 2);
  return fmt::format("{} is **{}%** of {}.", text::write_plain_number(*x), share, text::write_plain_number(*y));
}

std::optional<std::string> answer_percentage(std::string_view prepared) {
  std::string_view percent_text = strip_repeated_prefix(prepared, "what is ");
  percent_text = trim_text(strip_repeated_prefix(percent_text, "calculate "));
  // "30 is what percent of 150" also passes through here: its wording becomes "30 is what% of
  // 150", and "30 is what" is no number, so nothing comes back. The rewriting is done on a copy,
  // which leaves the original phrase for the ratio matcher.
  if (auto answer = answer_share_or_discount(percent_text)) return answer;
  return answer_ratio(percent_text);
}

// English names whatever the process locale.
constexpr std::array<std::string_view, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// Lower case for matching the question, and in the same order as the capitalised names, since one
// index serves both tables.
constexpr std::array<std::string_view, 7> kDayNames = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// Month and weekday count from 0 so that they index the name tables directly.
struct LocalTime {
  int year = 0;
  int month = 0;    // 0 = January
  int day = 0;      // 1 to 31
  int weekday = 0;  // 0 = Monday
  int hour = 0;
  int minute = 0;
};

LocalTime local_time(const Clock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.now());
  // Picks up a TZ changed since the last call, as the C library's localtime
  // does but its reentrant form need not.
  tzset();
  std::tm tm{};
  localtime_r(&seconds, &tm);
  // The C library counts years from 1900 and weekdays from Sunday = 0. Adding 6 modulo 7 moves
  // Monday to 0: Sunday gives 6 % 7 = 6, Monday 7 % 7 = 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, (tm.tm_wday + 6) % 7, tm.tm_hour, tm.tm_min};
}

std::string format_time(const LocalTime& t) {
  // Hours 0 and 12 both show as 12: 00:30 is 12:30 AM, 12:00 is 12:00 PM, and 20:05 is 08:05 PM.
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  return fmt::format("{:02}:{:02} {}", hour12, t.minute, t.hour < 12 ? "AM" : "PM");
}

std::string format_date(const LocalTime& t) {
  return fmt::format("{} {}, {}", kMonths[static_cast<std::size_t>(t.month)], t.day, t.year);
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (const std::string_view phrase : phrases) {
    if (text == phrase) return true;
  }
  return false;
}

// Whether the text is exactly `phrase` followed by the day name.
bool is_phrase_and_day(std::string_view text, std::string_view phrase, std::string_view day) {
  // The length test rules out anything between or after the two parts, so "is it friday yet" does
  // not match.
  return text.size() == phrase.size() + day.size() && text.starts_with(phrase) && text.ends_with(day);
}

std::optional<std::string> answer_date_time(std::string_view prepared, const Clock& clock) {
  // The clock is read once, so the weekday and the date in one answer belong to the same moment,
  // even around midnight.
  const LocalTime now = local_time(clock);
  const std::string_view weekday = kWeekdays[static_cast<std::size_t>(now.weekday)];
  if (equals_any(prepared, {"time", "current time", "whats the time", "what time is it", "what's the time"})) {
    return fmt::format("The current time is {}.", format_time(now));
  }
  if (equals_any(prepared, {"todays date", "today's date", "what's today", "what is today", "whats todays date",
                            "what's today's date", "what is todays date", "what is today's date"})) {
    return fmt::format("Today is {}, {}.", weekday, format_date(now));
  }
  if (equals_any(prepared, {"what day is it", "what day is today", "what day of the week is it"})) {
    return fmt::format("Today is {}.", weekday);
  }
  if (equals_any(prepared, {"current month", "what month is it"})) {
    return fmt::format("It is {} {}.", kMonths[static_cast<std::size_t>(now.month)], now.year);
  }
  if (equals_any(prepared, {"current year", "what year is it"})) {
    return fmt::format("It is {}.", now.year);
  }

  for (std::size_t day = 0; day < kDayNames.size(); ++day) {
    const std::string_view name = kDayNames[day];
    if (is_phrase_and_day(prepared, "is it ", name) || is_phrase_and_day(prepared, "is today ", name)) {
      return fmt::format("{}, today is {}.", static_cast<int>(day) == now.weekday ? "Yes" : "No", weekday);
    }
  }
  for (std::size_t day = 0; day < kDayNames.size(); ++day) {
    const std::string_view name = kDayNames[day];
    if (!is_phrase_and_day(prepared, "days until ", name) &&
        !is_phrase_and_day(prepared, "how many days until ", name)) {
      continue;
    }
    // Adding 7 keeps the left side of % from going negative. From Sunday (6) to Monday (0) it is
    // (0 - 6 + 7) % 7 = 1, and to Saturday (5) it is 6; the same day gives 0 and has its own
    // wording.
    const int n = (static_cast<int>(day) - now.weekday + 7) % 7;
    if (n == 0) return fmt::format("Today is {}!", weekday);
    return fmt::format("{} day{} until {}.", n, n == 1 ? "" : "s", name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_input_pipeline(std::string_view corrected_query, const Clock& clock) {
  // Must be a named string that lives through the call below, because the screened question only
  // holds a view of it.
  const std::string lowered = text::to_lower(normalise_input(corrected_query));
  return run_input_pipeline({.lowered = lowered, .injection = detect_prompt_injection_lowered(lowered).has_value()},
                            clock);
}

std::optional<std::string> run_input_pipeline(const ScreenedQuestion& question, const Clock& clock) {
  // Comes before every matcher, so a question with an override phrase gets no direct answer even
  // if it also holds a sum.
  if (question.injection) return std::nullopt;
  // This and the prepared text are views into the caller's string, which must stay alive until the
  // call returns; the answers are strings of their own.
  const std::string_view small_talk = trim_text(question.lowered);
  if (auto answer = answer_small_talk(small_talk)) return answer;
  if (auto answer = answer_greeting_prefix(small_talk)) return answer;
  const std::string_view prepared = prepared_text(small_talk);
  if (auto answer = answer_calculation(prepared)) return answer;
  if (auto answer = answer_percentage(prepared)) return answer;
  if (auto answer = answer_date_time(prepared, clock)) return answer;
  // Gets the trimmed text, not the prepared one, so a closing question mark is still there.
  return convert_small_talk_units(small_talk);
}

}  // namespace kestro::query
