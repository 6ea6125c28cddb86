// Errors as values: a text for people and, where callers must tell them apart, a kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::core {

enum class ErrorKind {
  other,
  notFound,
  cancelled,  // the caller's context was cancelled
  deadline,   // the caller's context ran out of time
  timeout,    // an operation's own time limit passed
  transport,  // connecting, sending or receiving failed
  tooLarge,   // a byte limit was exceeded
  invalid,    // input was malformed
  closed,     // the object was closed
  noSpace,    // the disk (or the user's quota on it) is full
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // "prefix: cause" keeping the cause's kind, as a wrapping error does.
  Error wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> helpers read better than std::expected<void, Error>{}.
using Status = std::expected<void, Error>;
inline Status ok() { return {}; }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tavrin::core
