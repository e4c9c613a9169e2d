// Errors as values. A Status carries the exact text that reaches the user and a
// code that says what kind of failure it is, so that a caller who must act on
// the kind asks the code and never searches the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenvar {

enum class StatusCode : uint8_t {
  kOk,
  kUnknown,          // a failure of no kind that any caller acts on
  kInvalid,          // input that cannot be read or used as given
  kIo,               // the operating system refused a call (errno)
  kUnavailable,      // the account service gave no reply (network, TLS, time limit)
  kUnauthenticated,  // the service no longer knows the device token (401)
  kDeviceLimit,      // the service refused: the account has no free device slot
  kRefused,          // any other refusal by the service (status 400 or more)
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  // A failure of no particular kind.
  static Status Error(std::string message) { return {StatusCode::kUnknown, std::move(message)}; }
  static Status Invalid(std::string message) { return {StatusCode::kInvalid, std::move(message)}; }
  static Status Unavailable(std::string message) {
    return {StatusCode::kUnavailable, std::move(message)};
  }
  static Status Unauthenticated(std::string message) {
    return {StatusCode::kUnauthenticated, std::move(message)};
  }
  static Status DeviceLimit(std::string message) {
    return {StatusCode::kDeviceLimit, std::move(message)};
  }
  static Status Refused(std::string message) { return {StatusCode::kRefused, std::move(message)}; }
  // An error described by errno, with the operation's context: "open x: No such file".
  static Status FromErrno(const std::string& context, int err);

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// True when the account service refused because the account has no free
// device slot; the request layer decides it where it reads the refusal.
inline bool IsDeviceLimitError(const Status& s) { return s.code() == StatusCode::kDeviceLimit; }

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
