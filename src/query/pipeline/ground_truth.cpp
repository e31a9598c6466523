/*
 * Answers come from two sources, chosen by a plain substring search over the lowered question. A
 * question holding an inventory phrase gets a Markdown list built from the vault's counters; any
 * other question gets product knowledge, from the cached entries when these form a non-empty JSON
 * array, else from the text compiled in here. No result is kept between calls, so an answer
 * follows the database as it stands at that moment. The phrases are lower case and compared byte
 * by byte, so callers must lower the question first.
 */
#include "query/pipeline/ground_truth.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/json/record.h"
#include "config/config_table.h"
#include "query/context/prompt_context.h"
#include "query/session/pending_answer.h"
#include "text/prompt_lists.h"
#include "vault/folder_commands.h"
#include "vault/vault_stats.h"

namespace kestro::query {
namespace {

// Tested in this order; the first one contained in the lowered question
// selects the inventory.
constexpr std::array<std::string_view, 12> kInventoryPhrases = {
    "what's in my vault",   "what is in my vault",      "list my vault",      "vault contents",
    "vault inventory",      "what have i indexed",      "how many documents", "how many files",
    "what files do i have", "what documents do i have", "show my vault",      "what do i have in my vault"};

// The array order is the order shown. Each section opens with its bold heading and carries no
// trailing break, because builtin_product_text adds the separators and the final line break.
constexpr std::array<std::string_view, 7> kProductSections = {
    "**What is KESTRO?**\n\nKESTRO is a private, locally-running AI assistant that lives entirely on your device. "
    "All AI inference runs on-device — your conversations and vault contents never leave your machine. It is "
    "secured with AES-256 encryption and Argon2id key derivation.",
    "**Chat**\n\nYour main interface for asking questions, getting answers, and having conversations. KESTRO "
    "automatically routes each message to the right capability — web search, vault lookup, or general reasoning — "
    "without you needing to specify which.",
    "**Knowledge Vault**\n\nThe Vault belongs to you. It is your private, encrypted store for your own documents, "
    "notes, and files — KESTRO has no access to it beyond what you explicitly add. Add files and KESTRO can search "
    "and reference them when answering your questions. All content is indexed locally using vector embeddings — no "
    "cloud upload required.",
    "**AI Personality**\n\nChoose how KESTRO communicates with you. Three built-in personalities are available: "
    "Professional (concise, technical, objective), Concierge (proactive, polite, helpful), and Creative (loose, "
    "brainstorming-focused).",
    "**Planning**\n\nThe Planning view lets you work through multi-step problems and build structured plans across "
    "a conversation.",
    "**Agent**\n\nAgent mode lets KESTRO execute defined sequences of steps on your behalf.",
    "**Privacy & Security**\n\nYour AI runs entirely on your own hardware — conversations and vault files are never "
    "sent to any server."};

// Shared by the cached entries and the built-in sections, so both kinds of answer have the same
// layout.
constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// Zero takes the plural: 0 gives "0 files", 1 gives "1 file".
std::string plural(std::int64_t count) { return count == 1 ? "" : "s"; }

std::string count_line(std::string_view name, std::int64_t count) {
  return "- **" + std::string(name) + "** — " + std::to_string(count) + " file" + plural(count);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Every unusable state of the cache row ends in the built-in text; a usable row without a match
// ends in all its entries instead.
std::string knowledge_answer(const db::DbPool& pool, std::string_view lowered) {
  auto stored = config::read_config_row(pool, query_session::kKnowledgePatchesCacheKey);
  // Two layers are unwrapped, the read's result and the value inside it; both must hold something
  // before **stored may be used.
  if (!stored || !*stored) return builtin_product_text();
  auto parsed = json::parse(**stored);
  // Points into `parsed`, as do the pointers gathered below, so `parsed` has to live until the
  // texts are joined. A lone JSON object is not taken as a single entry.
  const json::Array* entries = parsed ? parsed->if_array() : nullptr;
  if (entries == nullptr || entries->empty()) return builtin_product_text();
  std::vector<const json::Value*> selected = collect_matching_knowledge_entries(*entries, lowered);
  if (selected.empty()) {
    // The loop variable must stay a reference: the address of a copy would dangle after each turn.
    for (const auto& entry : *entries) selected.push_back(&entry);
  }
  return text::join_texts(format_knowledge_entries(selected), kSectionSeparator);
}

}  // namespace

std::string folder_display_name(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
  // For "D:\Work\" the trimmed view is "D:\Work", the last separator sits at index 2 and the name
  // is "Work". "C:\" trims to "C:", which the test below turns back into the untrimmed path.
  const std::size_t cut = trimmed.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // "C:" of a drive root, "." and ".." name no folder of their own.
  if (last.empty() || last == "." || last == ".." || (last.size() == 2 && last[1] == ':')) return std::string(path);
  return std::string(last);
}

std::string builtin_product_text() {
  std::string out;
  for (std::size_t i = 0; i < kProductSections.size(); ++i) {
    if (i > 0) out += kSectionSeparator;
    out += kProductSections[i];
  }
  return out + "\n";
}

std::string vault_inventory_answer(const db::DbPool& pool) {
  // Counters that cannot be read count as none: the vault reads as empty.
  const vault::VaultStats stats = vault::vault_get_stats(pool).value_or(vault::VaultStats{});
  const std::int64_t documents = stats.total_documents;
  // Returns before folders and sources are read, so an indexed folder or a connector source is not
  // listed while the document total is zero.
  if (documents == 0) return std::string(kEmptyVaultAnswer);

  std::vector<std::string> lines;
  // This line's own break plus the one from the join leaves a blank line before the list; the
  // totals line gets its blank line from a leading break in the same way.
  lines.push_back("Your vault contains **" + std::to_string(documents) + " document" + plural(documents) + "**:\n");
  for (const auto& [path, count] : vault::vault_folder_counts(pool)) {
    // Folders are not merged by name: two paths ending in "notes" give two lines that read alike.
    lines.push_back(count_line(folder_display_name(path), count));
  }
  for (const vault::SourceCount& counted : vault::vault_source_counts(pool)) {
    // A copy, since the prefix is erased in place: "connector:abc" becomes "abc", while "mail"
    // stays as it is.
    std::string source = counted.source;
    while (source.starts_with("connector:")) source.erase(0, std::string_view("connector:").size());
    lines.push_back(count_line(source, counted.documents));
  }
  lines.push_back("\n" + std::to_string(stats.total_chunks) + " chunks indexed, " +
                  std::to_string(stats.indexed_count) + "/" + std::to_string(stats.total_chunks) + " embedded.");
  return text::join_texts(lines, "\n");
}

// The inventory wins even when the question would also match a knowledge entry.
std::string answer_ground_truth(const db::DbPool& pool, std::string_view lowered_query) {
  for (std::string_view phrase : kInventoryPhrases) {
    if (lowered_query.find(phrase) != std::string_view::npos) return vault_inventory_answer(pool);
  }
  return knowledge_answer(pool, lowered_query);
}

}  // namespace kestro::query
