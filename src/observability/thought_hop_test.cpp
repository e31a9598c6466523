/*
 * Pins the exact JSON text of thought hops with one table of hops and expected strings, covering
 * the eight kinds. The loop serialises a hop, compares the whole text, then cuts the kind's name
 * out of that text and holds it against hop_type_name, so the two functions cannot drift apart.
 */
#include "observability/thought_hop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestro::observability {
namespace {

TEST(ThoughtHop, EachKindWritesHopTypeFirstThenItsFieldsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rows also probe edges: 4294967295 and 255 are the largest values of their unsigned fields, and
  // empty lists must give []. The tool call's hash is h"x in memory, while its raw expected text
  // has a backslash before the quote, which checks escaping.
  const struct {
    ThoughtHop hop;
    std::string_view json;
  } cases[] = {
      {IntentClassified{IntentClass::kChat, 0.85f, "knn", 12},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"CHAT","confidence":0.85,"classifier":"knn","elapsed_ms":12})"},
      // An integral single keeps its fraction; NaN is null.
      {IntentClassified{IntentClass::kOverlayCreation, 1.0f, "rules", 0},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"OVERLAY_CREATION","confidence":1.0,"classifier":"rules","elapsed_ms":0})"},
      {IntentClassified{IntentClass::kAction, nan, "", 4294967295u},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"ACTION","confidence":null,"classifier":"","elapsed_ms":4294967295})"},
      {RagQueryIssued{"ab12", 255, nan},
       R"({"hop_type":"RAG_QUERY_ISSUED","query_hash":"ab12","top_k":255,"threshold":null})"},
      {RagQueryIssued{"h", 5, 0.7745967f},
       R"({"hop_type":"RAG_QUERY_ISSUED","query_hash":"h","top_k":5,"threshold":0.7745967})"},
      {RagResultReceived{{7, -1}, {0.5f, nan, -inf, 1.0f}, 3},
       R"({"hop_type":"RAG_RESULT_RECEIVED","chunk_ids":[7,-1],"scores":[0.5,null,null,1.0],"elapsed_ms":3})"},
      {RagResultReceived{{}, {}, 0}, R"({"hop_type":"RAG_RESULT_RECEIVED","chunk_ids":[],"scores":[],"elapsed_ms":0})"},
      {ToolCallEmitted{"fs_read", "h\"x", true},
       R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"fs_read","args_schema_hash":"h\"x","requires_confirmation":true})"},
      {ToolResultReceived{"web_search", false, 2048, 90},
       R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"web_search","success":false,"output_bytes":2048,"elapsed_ms":90})"},
      {HallucinationDetected{"c", 2}, R"({"hop_type":"HALLUCINATION_DETECTED","claim_hash":"c","retry_count":2})"},
      {ModelSwitched{"a", "b", "hot"},
       R"({"hop_type":"MODEL_SWITCHED","from_model":"a","to_model":"b","reason":"hot"})"},
      {Completed{1500, 42, GovernorLevel::kNormal},
       R"({"hop_type":"COMPLETED","total_ms":1500,"output_tokens":42,"budget_status":"NORMAL"})"},
      {Completed{0, 0, GovernorLevel::kThrottled},
       R"({"hop_type":"COMPLETED","total_ms":0,"output_tokens":0,"budget_status":"THROTTLED"})"},
      {Completed{1, 2, GovernorLevel::kDegraded},
       R"({"hop_type":"COMPLETED","total_ms":1,"output_tokens":2,"budget_status":"DEGRADED"})"},
  };
  for (const auto& c : cases) {
    // Compared as text, not as parsed JSON, so swapped keys or added white space fail.
    EXPECT_EQ(thought_hop_json(c.hop), c.json);
    // The column's kind name is the JSON's.
    const std::string json(c.json);
    // The opening {"hop_type":" is 13 characters long, so the name starts at index 13 and runs to
    // the next quote: for COMPLETED that quote is at 22, giving length 9.
    EXPECT_EQ(json.substr(13, json.find('"', 13) - 13), hop_type_name(c.hop));
  }
}

}  // namespace
}  // namespace kestro::observability
