/*
 * Bridges SQLite to the Unicode lower-casing: a C callback takes the argument's text, folds it and
 * hands back a copy, and the registration step attaches that callback to one connection.
 */
#include "text/sql_functions.h"

#include <new>
#include <string>

#include <sqlite3.h>

#include "text/unicode.h"

namespace kestro::text {
namespace {

void lower_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The text is fetched before its size, because this call may convert the value to UTF-8 and the
  // byte count must describe the converted form. A null pointer here means memory ran out, as SQL
  // NULL was handled above.
  const auto* bytes = sqlite3_value_text(argv[0]);
  const int size = sqlite3_value_bytes(argv[0]);
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  try {
    const std::string lowered =
        to_lower(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)));
    // SQLITE_TRANSIENT makes SQLite take its own copy, since the string dies at the end of this
    // block.
    sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

Status register_text_functions(sqlite3* handle) {
  if (handle == nullptr) return fail("no open connection");
  const std::string name(kLowerFunctionName);
  const int rc =
      sqlite3_create_function_v2(handle, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, lower_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(handle));
  return ok();
}

}  // namespace kestro::text
