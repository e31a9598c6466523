#include "query/pipeline/ground_truth.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/json/record.h"
#include "config/config_table.h"
#include "query/context/prompt_context.h"
#include "query/session/pending_answer.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"
#include "vault/folder_match.h"

namespace kestro::query {
namespace {

// Tested in this order; the first one contained in the lowered question
// selects the inventory.
constexpr std::array<std::string_view, 12> kInventoryPhrases = {
    "what's in my vault",   "what is in my vault",   "list my vault",         "vault contents",
    "vault inventory",      "what have i indexed",   "how many documents",    "how many files",
    "what files do i have", "what documents do i have", "show my vault",      "what do i have in my vault"};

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

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// One statement on a connection of its own (none is held while another
// statement of the inventory waits for one); a failure gives no rows.
std::vector<db::Row> rows_of(const db::DbPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection) return {};
  auto rows = (*connection)->query(sql);
  return rows ? std::move(*rows) : std::vector<db::Row>{};
}

// The count of a one-row "AS n" statement; a failure counts as 0.
std::int64_t count_of(const db::DbPool& pool, std::string_view sql) {
  auto rows = rows_of(pool, sql);
  return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
}

std::string plural(std::int64_t count) { return count == 1 ? "" : "s"; }

std::string count_line(std::string_view name, std::int64_t count) {
  return "- **" + std::string(name) + "** — " + std::to_string(count) + " file" + plural(count);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string knowledge_answer(const db::DbPool& pool, std::string_view lowered) {
  auto stored = config::read_config_row(pool, query_session::kKnowledgePatchesCacheKey);
  if (!stored || !*stored) return builtin_product_text();
  auto parsed = json::parse(**stored);
  const json::Array* entries = parsed ? parsed->if_array() : nullptr;
  if (entries == nullptr || entries->empty()) return builtin_product_text();
  std::vector<const json::Value*> selected = collect_matching_knowledge_entries(*entries, lowered);
  if (selected.empty()) {
    for (const auto& entry : *entries) selected.push_back(&entry);
  }
  return text::join_texts(format_knowledge_entries(selected), kSectionSeparator);
}

}  // namespace

std::string folder_display_name(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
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
  const std::int64_t documents =
      count_of(pool, "SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE");
  if (documents == 0) return std::string(kEmptyVaultAnswer);

  std::vector<std::string> lines;
  lines.push_back("Your vault contains **" + std::to_string(documents) + " document" + plural(documents) + "**:\n");
  for (const auto& row : rows_of(pool, "SELECT path FROM indexed_folders ORDER BY path ASC")) {
    auto path = row.text("path");
    if (!path) continue;
    auto count = vault::count_live_folder_documents(pool, vault::folder_match(*path));
    lines.push_back(count_line(folder_display_name(*path), count.value_or(0)));
  }
  for (const auto& row :
       rows_of(pool, "SELECT source, COUNT(*) AS n FROM vault_documents GROUP BY source ORDER BY COUNT(*) DESC")) {
    std::string source = row.text("source").value_or("");
    while (source.starts_with("connector:")) source.erase(0, std::string_view("connector:").size());
    lines.push_back(count_line(source, row.integer("n").value_or(0)));
  }
  const std::int64_t chunks = count_of(pool,
                                       "SELECT COUNT(*) AS n FROM document_chunks c\n"
                                       "         JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE");
  const std::int64_t embedded = count_of(pool,
                                         "SELECT COUNT(*) AS n FROM vec_embeddings v\n"
                                         "         JOIN document_chunks c ON v.document_chunk_id = c.id\n"
                                         "         JOIN documents d ON c.doc_id = d.id WHERE d.is_deleted = FALSE");
  lines.push_back("\n" + std::to_string(chunks) + " chunks indexed, " + std::to_string(embedded) + "/" +
                  std::to_string(chunks) + " embedded.");
  return text::join_texts(lines, "\n");
}

std::string answer_ground_truth(const db::DbPool& pool, std::string_view corrected_query) {
  const std::string lowered = text::to_lower(corrected_query);
  for (std::string_view phrase : kInventoryPhrases) {
    if (lowered.find(phrase) != std::string::npos) return vault_inventory_answer(pool);
  }
  return knowledge_answer(pool, lowered);
}

}  // namespace kestro::query
