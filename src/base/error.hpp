// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarvix::base {

class Error {
 public:
  // A message the program itself wrote; no operating-system code behind it.
  static Error from_string(std::string message) { return Error(std::move(message), {}, 0); }
  // A failed system call: the message is strerror(code), the call is kept for diagnostics.
  static Error from_errno(std::string_view call, int code);
  // The program's own message for an outcome of that kind (permission denied,
  // say), so callers can still tell the kind from the code.
  static Error with_errno(std::string message, std::string_view call, int code) {
    return Error(std::move(message), std::string(call), code);
  }

  const std::string& message() const { return m_message; }
  // The system call that failed, empty when the error is not from the OS.
  const std::string& call() const { return m_call; }
  // errno of the failed call, 0 when the error is not from the OS.
  int code() const { return m_code; }

  bool operator==(const Error&) const = default;

 private:
  Error(std::string message, std::string call, int code)
      : m_message(std::move(message)), m_call(std::move(call)), m_code(code) {}

  std::string m_message;
  std::string m_call;
  int m_code;
};

// std::expected that cannot be dropped unread: libstdc++ 12's expected is not
// [[nodiscard]], so a call whose failure nobody looks at would pass silently.
// Discard on purpose with (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::from_string(std::move(message)));
}

}  // namespace tarvix::base

namespace tarvix {
using base::Error;
using base::Result;
}  // namespace tarvix

// Propagates the error of a Result out of the enclosing function and otherwise
// yields its value (g++ 12 has std::expected but not and_then/transform).
#define TRY(...)                                                     \
  ({                                                                 \
    auto&& tarvix_try_result_ = (__VA_ARGS__);                       \
    if (!tarvix_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(tarvix_try_result_).error()); \
    std::move(tarvix_try_result_).value();                           \
  })
