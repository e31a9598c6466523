/*
 * Runs tables of questions and settings through needs_web_search and parse_bool_flag, then calls
 * the word splitter and the list checks directly. A failing table row can thus be traced to the
 * splitting, a list or the reach of "my". The limits of that reach are tested in pairs of texts
 * one word apart.
 */
#include "web_search_policy/web_search_policy.h"

#include <gtest/gtest.h>

namespace kestro::web_search_policy {
namespace {

using D = WebSearchDecision;

TEST(WebSearchPolicy, DecisionTable) {
  struct Case {
    // A context word alone is not private: "tax office" has no "my", "our" or past-tense ask near
    // it, so the kPrivate of those rows comes from the message.
    std::string_view query;
    std::string_view message;
    bool enabled;
    // Questions repeated with this flipped show what it changes: the quarterly plan goes from
    // kAllowed to kVault, while the insurance question stays kPrivate.
    bool vault_hits;
    D expected;
  };
  const Case cases[] = {
      // "invoices" is "invoice" plus "s", within four words of "my".
      {"my new invoices are late", "", true, false, D::kPrivate},
      // "company" stands five words after "my".
      {"my old friend from school talked about his new company", "", true, false, D::kAllowed},
      {"what did we agree with the client", "", true, false, D::kPrivate},
      {"what did we eat yesterday", "", true, false, D::kAllowed},
      {"who emailed me the report", "", true, false, D::kPrivate},
      {"our boss\u2019s schedule", "", true, false, D::kPrivate},
      {"OUR BOSS'S SCHEDULE", "", true, false, D::kPrivate},
      {"what had I told the bank", "", true, false, D::kPrivate},
      {"latest news on the election", "", true, true, D::kAllowed},
      {"summarise the quarterly plan", "", true, true, D::kVault},
      {"summarise the quarterly plan", "", true, false, D::kAllowed},
      // A neutral query keeps the privacy of the message it came from.
      {"opening hours of the tax office", "when is my accountant free", true, false, D::kPrivate},
      {"opening hours of the tax office", "when is my accountant free", true, true, D::kPrivate},
      {"latest stock prices", "what did i pay my lawyer", true, true, D::kPrivate},
      // The user's own affairs after "my" or "our", with or without vault
      // passages; the same words about no one in particular are general.
      {"What is the excess for water damage in my home insurance policy?", "", true, false, D::kPrivate},
      {"What is the excess for water damage in my home insurance policy?", "", true, true, D::kPrivate},
      {"when does my mortgage renew", "", true, false, D::kPrivate},
      {"is our health insurance premium going up", "", true, true, D::kPrivate},
      {"can my doctor see the prescriptions", "", true, false, D::kPrivate},
      {"what is a deductible in health insurance", "", true, false, D::kAllowed},
      {"what is a deductible in health insurance", "", true, true, D::kVault},
      {"latest health insurance news", "", true, true, D::kAllowed},
      // The switch is read first.
      {"my new invoices are late", "", false, false, D::kSwitchedOff},
      {"latest news", "", false, true, D::kSwitchedOff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_web_search(c.query, c.message, c.enabled, c.vault_hits), c.expected)
        << c.query << " / " << c.message;
  }
  EXPECT_EQ(decision_text(D::kAllowed), "allowed");
  EXPECT_EQ(decision_text(D::kSwitchedOff), "switched_off");
  EXPECT_EQ(decision_text(D::kPrivate), "private");
  EXPECT_EQ(decision_text(D::kVault), "vault");
}

TEST(WebSearchPolicy, BoolFlagTable) {
  // Only the listed off words count, so "no", "00" and "disabled" leave the setting on. White
  // space is trimmed at the ends only, which keeps "of f" on.
  struct Case {
    std::optional<std::string_view> value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true},   {"", true},     {" \t\u00a0", true}, {" OFF ", false},   {"False", false},
      {"0", false},           {"00", true},   {"no", true},        {"disabled", true}, {"2", true},
      {"\u2003off\n", false}, {"of f", true}, {"on", true},
  };
  for (const Case& c : cases) {
    // An absent value is printed as a marker, since reading an empty optional is undefined.
    EXPECT_EQ(parse_bool_flag(c.value), c.expected) << (c.value ? std::string(*c.value) : "<absent>");
  }
}

TEST(WebSearchPolicy, PolicyWords) {
  using Words = std::vector<std::string>;
  // "it's" loses its ending by the same rule as a possessive, while "cc'd" keeps its apostrophe
  // and can still match the verb list.
  EXPECT_EQ(split_policy_words("Boss\u2019s 'hello' it's cc'd"), (Words{"boss", "hello", "it", "cc'd"}));
  EXPECT_EQ(split_policy_words("  ''  --x--  \u2018quoted\u2019 "), (Words{"x", "quoted"}));
  // Full lower-casing and Unicode letters and digits.
  EXPECT_EQ(split_policy_words("ÜBER Straße ٣٤ n°5"), (Words{"über", "straße", "٣٤", "n", "5"}));
  EXPECT_EQ(split_policy_words("the bosses's"), (Words{"the", "bosses"}));

  // The endings are added without regard to spelling, so "taxs" passes, and "noteses" passes as
  // "notes" plus "es".
  for (const char* word : {"invoice", "invoices", "taxes", "taxs", "boss", "bosses", "notes", "noteses"}) {
    EXPECT_TRUE(is_context_word(word)) << word;
  }
  // "Invoice" fails because the list check does not lower-case; that is the splitter's work.
  // "boxes" fails as "box" is not listed.
  for (const char* word : {"salaried", "boxes", "invoiced", "Invoice", "bos", ""}) {
    EXPECT_FALSE(is_context_word(word)) << word;
  }
  for (const char* word : {"policy", "policies", "insurance", "loans", "mortgages", "health", "visas"}) {
    EXPECT_TRUE(is_personal_affair_word(word)) << word;
    // The two lists must stay apart for these words: as context words they would also make
    // past-tense asks private.
    EXPECT_FALSE(is_context_word(word)) << word;
  }
  for (const char* word : {"politics", "insured", "Health", "healthy", ""}) {
    EXPECT_FALSE(is_personal_affair_word(word)) << word;
  }
  // "policy" is the fourth word after "my" here and the fifth in the next text, just out of reach.
  EXPECT_TRUE(is_private_context("my a b c policy"));
  EXPECT_FALSE(is_private_context("my a b c d policy"));
  // Only after "my" or "our": no rule of the past-tense asks.
  EXPECT_FALSE(is_private_context("did i read the insurance policy"));
  EXPECT_TRUE(is_time_sensitive("What's the WEATHER like?"));
  // Time words match whole, so "news" inside "newsletters" does not count.
  EXPECT_FALSE(is_time_sensitive("newsletters and weathers"));
  // With no word before it, "me" must be passed over without looking back.
  EXPECT_FALSE(is_private_context("me"));
  EXPECT_TRUE(is_private_context("they texted me"));
  // Only the four words after "my" count.
  EXPECT_TRUE(is_private_context("my a b c invoice"));
  EXPECT_FALSE(is_private_context("my a b c d invoice"));
  // The ask matches, but no context word stands anywhere in the text.
  EXPECT_FALSE(is_private_context("was we"));
}

}  // namespace
}  // namespace kestro::web_search_policy
