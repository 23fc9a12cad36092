// Errors are values. An Error carries a short lower-case text, an optional cause
// (wrapping, shown as "text: cause"), an optional OS error number, and an
// identity: sentinel errors ("invalid", "busy", ...) are compared with is(),
// which looks through wrapping and joined errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::base {

class Error {
  public:
    // A fresh error with its own identity.
    explicit Error(std::string text);

    // A sentinel: keep it in a const global and compare callers' errors with is().
    static Error sentinel(std::string text) { return Error(std::move(text)); }

    // "what: <cause>", keeping the cause's identity reachable through is().
    static Error wrap(std::string what, const Error& cause);
    // An OS failure: "what: <strerror(code)>", with osError() == code.
    static Error os(std::string what, int code);
    // A failure of a system call in the platform's own numbering (errno on
    // Linux, the Win32 or Winsock error on Windows), with its system text.
    static Error system(std::string what, unsigned long code);
    // Several errors as one; is() matches any of them; text is their texts on
    // separate lines.
    static Error join(const std::vector<Error>& errors);

    // The whole text, with causes.
    std::string message() const;
    // The error's own text, without its cause.
    const std::string& text() const;
    // The first OS error number found through causes, or 0.
    int osError() const;
    // The direct cause, when there is one.
    const Error* cause() const;

    // True when this error or anything it wraps or joins is `target`.
    bool is(const Error& target) const;

    // Identity comparison (same error value, not same text).
    friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  private:
    struct Impl;
    static Error withCode(std::string what, std::string_view detail, int code);
    explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// A value or an error. Marked nodiscard: an ignored failure is a bug, and a
// call whose failure truly does not matter says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
    Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Error& e) {
    return std::unexpected(e);
}
inline std::unexpected<Error> failWrap(std::string what, const Error& cause) {
    return std::unexpected(Error::wrap(std::move(what), cause));
}
inline std::unexpected<Error> failOs(std::string what, int code) {
    return std::unexpected(Error::os(std::move(what), code));
}
inline std::unexpected<Error> failSystem(std::string what, unsigned long code) {
    return std::unexpected(Error::system(std::move(what), code));
}

// Shared sentinels of the whole system.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "deadline exceeded"
extern const Error kEndOfStream;       // "EOF"

}  // namespace ovrin::base
