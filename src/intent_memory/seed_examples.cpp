/*
 * Holds the built-in table of queries with their intents and works out which entries of a seed
 * list are absent from a list of stored texts. The stored texts go into a hash set and the seeds
 * are then walked once, so the work grows with the sum of the two lengths, not their product. The
 * result points into the caller's list and copies no text, so that list has to outlive it.
 */
#include "intent_memory/seed_examples.h"

#include <array>
#include <unordered_set>

namespace kestro::intent_memory {

// The row count is tied to kSeedExampleCount: a surplus row does not compile, but a missing one
// leaves a last entry with an empty query and intent. Rewording a query makes it count as missing
// wherever just the old wording is stored. Close wordings can carry different intents: "is that
// accurate?" is Chat, "is this still accurate?" is Search.
const std::array<SeedExample, kSeedExampleCount> SEED_EXAMPLES = {{
    {"how does inflation work?", kChat},
    {"how do neural networks learn?", kChat},
    {"how did the internet start?", kChat},
    {"how would you explain recursion?", kChat},
    {"how can I improve my writing?", kChat},
    {"how should I structure a business plan?", kChat},
    {"why is the sky blue?", kChat},
    {"why do companies go public?", kChat},
    {"why would interest rates affect stocks?", kChat},
    {"why can't I sleep well?", kChat},
    {"why does this keep happening?", kChat},
    {"can you explain that?", kChat},
    {"please clarify", kChat},
    {"elaborate on that point", kChat},
    {"I don't understand", kChat},
    {"what do you mean by that?", kChat},
    {"can you give me an example?", kChat},
    {"give me an example of polymorphism", kChat},
    {"I'm not sure what you mean", kChat},
    {"can you rephrase that?", kChat},
    {"hello", kChat},
    {"hi there", kChat},
    {"good morning", kChat},
    {"hey", kChat},
    {"thanks", kChat},
    {"got it, thanks", kChat},
    {"that makes sense", kChat},
    {"you're right", kChat},
    {"understood", kChat},
    {"great, that helps", kChat},
    {"what should I do?", kChat},
    {"which would you recommend?", kChat},
    {"what do you think about this?", kChat},
    {"what's the best approach here?", kChat},
    {"what would you suggest?", kChat},
    {"what do you think is the right call?", kChat},
    {"what's the difference between TCP and UDP?", kChat},
    {"pros and cons of working remotely?", kChat},
    {"compare the two approaches", kChat},
    {"which is better for performance?", kChat},
    {"difference between REST and GraphQL", kChat},
    {"is this right?", kChat},
    {"is that correct?", kChat},
    {"is that accurate?", kChat},
    {"am I understanding this correctly?", kChat},
    {"tell me more", kChat},
    {"keep going", kChat},
    {"and then what?", kChat},
    {"what is the current bitcoin price?", kSearch},
    {"latest news about AI regulations", kSearch},
    {"weather in Singapore today", kSearch},
    {"current gold price", kSearch},
    {"what is the stock price of Tesla?", kSearch},
    {"live exchange rate USD to EUR", kSearch},
    {"what are the top 5 bitcoin layer 2 projects?", kSearch},
    {"recent news about inflation", kSearch},
    {"what is the weather forecast for tomorrow?", kSearch},
    {"what did my manager say in the meeting?", kSearch},
    {"find my quarterly report", kSearch},
    {"who said that in my notes?", kSearch},
    {"what were the action items from last week?", kSearch},
    {"show me my recent emails", kSearch},
    {"search for the quarterly sales report", kSearch},
    {"is this information current?", kSearch},
    {"is this up to date?", kSearch},
    {"has this changed recently?", kSearch},
    {"is this still accurate?", kSearch},
    {"is this still valid?", kSearch},
}};

std::vector<const SeedExample*> collect_missing_seed_examples(std::span<const SeedExample> seeds,
                                                              std::span<const std::string> stored_texts) {
  // The set holds views into stored_texts, which stay valid for the length of this call, and lets
  // a seed's view be looked up without building a string. Duplicate stored texts collapse into one
  // entry.
  const std::unordered_set<std::string_view> stored(stored_texts.begin(), stored_texts.end());
  std::vector<const SeedExample*> missing;
  // The loop variable must stay a reference, because its address is what gets returned; a copy
  // would leave pointers to a dead local.
  for (const auto& seed : seeds) {
    if (!stored.contains(seed.query)) missing.push_back(&seed);
  }
  return missing;
}

}  // namespace kestro::intent_memory
