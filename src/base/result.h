// The project's one error-or-value type. Every fallible function returns a
// Result<T>; the error carries the text the user or caller sees.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kestro {

// How a caller that retries should treat a failure.
enum class ErrorClass { kPermanent, kTransient };

struct Error {
  std::string message;
  ErrorClass error_class = ErrorClass::kPermanent;
  // A module's own finer kind of failure, for callers that must tell kinds
  // apart without reading the text (net::FailureKind, for one); 0: none.
  int kind = 0;

  Error() = default;
  explicit Error(std::string msg, ErrorClass cls = ErrorClass::kPermanent)
      : message(std::move(msg)), error_class(cls) {}

  bool transient() const { return error_class == ErrorClass::kTransient; }
  friend bool operator==(const Error&, const Error&) = default;
};

// tl::expected today, std::expected once the toolchain has it: only the
// members the standard type also has are used.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// A Result<void> is written Status.
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorClass cls = ErrorClass::kPermanent) {
  return tl::unexpected<Error>(Error(std::move(message), cls));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

inline Status ok() { return {}; }

// The what() text of a caught exception; `other` for one that is not a
// std::exception.
inline std::string exception_text(std::exception_ptr e, std::string_view other) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(other);
  }
}

}  // namespace kestro

// Propagates the error of a Result-returning expression:
//   KESTRO_TRY(auto value, read_thing());
//   KESTRO_TRY_STATUS(write_thing());
#define KESTRO_CONCAT_INNER(a, b) a##b
#define KESTRO_CONCAT(a, b) KESTRO_CONCAT_INNER(a, b)
#define KESTRO_TRY_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                       \
  if (!tmp) return ::kestro::fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define KESTRO_TRY(decl, expr) KESTRO_TRY_IMPL(KESTRO_CONCAT(kestro_try_, __LINE__), decl, expr)
#define KESTRO_TRY_STATUS(expr)                                                    \
  do {                                                                             \
    auto kestro_status_ = (expr);                                                  \
    if (!kestro_status_) return ::kestro::fail(std::move(kestro_status_).error()); \
  } while (0)
