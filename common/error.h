// Error values shared by every module.
//
// A fallible operation returns Result<T>: its value, or an Error holding a
// message and the chain of causes beneath it. Callers add context as the error
// travels up; to_string() prints the whole chain joined by ": ".
// A broken internal invariant is not an Error: it throws Panic, which unwinds
// to the boundary of its thread or task.
//
// Error is a plain value: copy it, move it, read it from any thread.
//
//   Result<int> parse(std::string_view s);
//   auto n = parse(text);
//   if (!n) return std::unexpected(std::move(n.error()).context("reading the port"));
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavi_voice {

// What kind of failure an I/O error was; Other for everything else.
enum class ErrorKind { Other, NotFound, PermissionDenied, InvalidData, UnexpectedEof, Io };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : chain_{std::move(message)}, kind_(kind) {}

  // An operating-system error number as a value: its text and kind, e.g.
  // "Permission denied (os error 13)" of kind PermissionDenied.
  static Error from_errno(int errnum);

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Puts `message` in front of the chain: the error becomes its cause.
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && { return std::move(context(std::move(message))); }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, innermost last; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The kind of the innermost failure (kept as context is added).
  ErrorKind kind() const { return kind_; }
  // The whole chain joined by ": ".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
};

// std::expected with [[nodiscard]]: dropping an error is a compile error
// (-Werror=unused-result). Where a drop is intended, say so with ignore_result.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
  }
};

// Drops a result on purpose; the name at the call site says so.
template <typename T>
void ignore_result(Result<T>&&) {}

// Shorthand for returning a failure: `return fail("bad length");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// A broken internal invariant. Thrown, never returned; caught only at the
// boundary of a thread or task.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(std::string message);

// REQUIRES-style check of an invariant: throws Panic when `cond` is false.
inline void ensure(bool cond, const char* what) {
  if (!cond) panic(what);
}

}  // namespace tavi_voice

template <>
struct fmt::formatter<tavi_voice::Error> : fmt::formatter<std::string> {
  auto format(const tavi_voice::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

// Evaluates a Result expression; on failure returns its error from the
// enclosing function (which must return some Result), else yields the value.
#define TRY(expr)                                                            \
  ({                                                                         \
    auto try_result_ = (expr);                                               \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                          \
  })

// As TRY, but puts `ctx` (a std::string) in front of the error's chain.
#define TRY_CTX(expr, ctx)                                                   \
  ({                                                                         \
    auto try_result_ = (expr);                                               \
    if (!try_result_)                                                        \
      return std::unexpected(std::move(try_result_).error().context(ctx));   \
    std::move(try_result_).value();                                          \
  })
