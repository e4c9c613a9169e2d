// Errors as values. A Status carries the exact text that reaches the user and,
// for the few failures that a caller must act on, their kind, decided once
// where the failure arises: the caller asks a predicate (IsDeviceLimitError,
// IsUnauthenticated) and never searches the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenvar {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  // A failure of no kind that any caller acts on.
  static Status Error(std::string message) { return {Kind::kError, std::move(message)}; }
  // The account service no longer knows the device token that a request
  // presented.
  static Status Unauthenticated(std::string message) {
    return {Kind::kUnauthenticated, std::move(message)};
  }
  // The account service refused: the account has no free device slot.
  static Status DeviceLimit(std::string message) {
    return {Kind::kDeviceLimit, std::move(message)};
  }
  // An error described by errno, with the operation's context: "open x: No such file".
  static Status FromErrno(const std::string& context, int err);

  bool ok() const { return kind_ == Kind::kOk; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind : uint8_t { kOk, kError, kUnauthenticated, kDeviceLimit };
  friend bool IsUnauthenticated(const Status& s);
  friend bool IsDeviceLimitError(const Status& s);

  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::kOk;
  std::string message_;
};

// True when the account service refused a request because it no longer knows
// the device token the request presented: the device is signed out there.
inline bool IsUnauthenticated(const Status& s) { return s.kind_ == Status::Kind::kUnauthenticated; }

// True when the account service refused because the account has no free
// device slot; the request layer decides it where it reads the refusal.
inline bool IsDeviceLimitError(const Status& s) { return s.kind_ == Status::Kind::kDeviceLimit; }

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: must be an error

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace quenvar
