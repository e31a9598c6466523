/*
 * Pins the exact bytes of the rewrite message and the properties of the fixed texts that other
 * code relies on. The message cases compare whole strings, so a changed label, blank or line feed
 * fails them. The persona is checked for its form and for what is left once the on-device claim is
 * taken out. None of the tests needs a model or a server.
 */
#include "llm/prompts/prompts.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace kestro::llm {
namespace {

using chat::ChatTurn;

TEST(FormatRecentTurns, WritesTheLastFourTurnsAroundTheFollowUp) {
  // Puts the cut at a two-byte character: 199 letters and the first "é" make 200 characters but
  // 201 bytes. A cut at 200 bytes would split that "é", and a cut too late would let the second
  // one through.
  const std::string long_content = std::string(199, 'a') + "éé" + std::string(300, 'b');
  struct Case {
    const char* name;
    std::vector<ChatTurn> turns;
    std::string follow_up;
    std::string expected;
  };
  const Case cases[] = {
      {"two-turn sample",
       {{"user", "what is the weather in Paris today?"}, {"assistant", "Sunny, 24°C."}},
       "and London?",
       "Conversation:\nUser: what is the weather in Paris today?\nAssistant: Sunny, 24°C.\nFollow-up: and "
       "London?\nStandalone question:"},
      {"only the last four of six",
       {{"user", "1"}, {"assistant", "2"}, {"user", "3"}, {"assistant", "4"}, {"user", "5"}, {"assistant", "6"}},
       "go on",
       "Conversation:\nUser: 3\nAssistant: 4\nUser: 5\nAssistant: 6\nFollow-up: go on\nStandalone question:"},
      {"other roles read as User; only exact \"assistant\" is Assistant",
       {{"system", "s"}, {"tool", "t"}, {"Assistant", "A"}},
       "x",
       "Conversation:\nUser: s\nUser: t\nUser: A\nFollow-up: x\nStandalone question:"},
      {"content cut to 200 characters, never inside one; follow-up not cut",
       {{"user", long_content}},
       std::string(300, 'f'),
       "Conversation:\nUser: " + std::string(199, 'a') + "é\nFollow-up: " + std::string(300, 'f') +
           "\nStandalone question:"},
      {"no turns", {}, "", "Conversation:\n\nFollow-up: \nStandalone question:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_recent_turns(c.follow_up, c.turns), c.expected) << c.name;
  }
}

TEST(PromptTexts, AreWellFormedUtf8AndThePersonaIsOneParagraph) {
  EXPECT_TRUE(utf8::is_valid(kDefaultPersonaPrompt));
  EXPECT_TRUE(utf8::is_valid(kQueryRewritePrompt));
  // A line feed or a double blank would come from a slip where two source pieces meet, which is
  // easy to miss when editing the text.
  EXPECT_EQ(kDefaultPersonaPrompt.find('\n'), std::string_view::npos);
  EXPECT_EQ(kDefaultPersonaPrompt.find("  "), std::string_view::npos);  // pieces joined by single blanks
  EXPECT_TRUE(kDefaultPersonaPrompt.starts_with("You are KESTRO, a private AI assistant"));
  EXPECT_TRUE(kDefaultPersonaPrompt.ends_with("unless the WEB_RESULTS clearly supersede them."));
  // The rewrite instructions end with the very sample the warm-up sends.
  EXPECT_TRUE(kQueryRewritePrompt.ends_with(
      "Conversation:\nUser: what is the weather in Paris today?\nAssistant: Sunny, 24\xC2\xB0"
      "C.\nFollow-up: and London?\nStandalone question: What is the weather in London today?"));
}

// A cloud service gets the persona without its claim to run on the device;
// a prompt without the claim (a persona's own) is left as it is.
TEST(PromptTexts, TheOnDeviceClaimComesOutForACloudService) {
  // Makes sure the claim is in the persona at all. If the persona were reworded without changing
  // kOnDeviceClaim, the removal would silently do nothing.
  ASSERT_NE(kDefaultPersonaPrompt.find(kOnDeviceClaim), std::string_view::npos);
  // Text on both sides of the persona shows that the claim is found in the middle of a longer
  // prompt and that the rest survives.
  const std::string dated = "Current date: today.\n\n" + std::string(kDefaultPersonaPrompt) + "\n\nMode.";
  const std::string cloud = without_on_device_claim(dated);
  EXPECT_EQ(cloud.find(kOnDeviceClaim), std::string::npos);
  EXPECT_EQ(cloud.find("device"), std::string::npos);
  EXPECT_TRUE(cloud.starts_with("Current date: today.\n\nYou are KESTRO, a private AI assistant. Be concise,"));
  // The length falls by exactly one claim, so nothing else was cut.
  EXPECT_EQ(cloud.size(), dated.size() - kOnDeviceClaim.size());
  // The last sample is only a piece of the claim, without its leading blank and last word, and a
  // partial match must stay.
  for (const std::string prompt : {"You are a pirate.", "", "running entirely on the user's own"}) {
    EXPECT_EQ(without_on_device_claim(prompt), prompt);
  }
}

}  // namespace
}  // namespace kestro::llm
