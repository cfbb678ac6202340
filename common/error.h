// Error: the result of an ordinary failure, returned in std::expected.
//
// An Error is a message with an optional attached cause, so that a message formed
// with "%w" keeps the wrapped error reachable. Each error made by `Error::New` (or
// `Known`) has an identity of its own; `Is` finds a known error anywhere in a chain:
//
//   inline const Error ErrNoSystemFailbackFile = Error::New("no system failback file");
//   Result<Info> r = ...;
//   if (!r && r.error().Is(ErrNoSystemFailbackFile)) { ... }
//   return Fail(Wrap(cause, "failed to get failback info: {}, log: {}", cause, out));
//
// Errors are immutable values; copies share their nodes and may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel {

class Error {
 public:
  // An empty message; prefer `New`.
  Error() : node_(std::make_shared<const Node>()) {}

  // A new error with its own identity.
  static Error New(std::string message) { return Error(std::move(message), nullptr); }

  // A new error whose message is already formed (usually containing the cause's text)
  // and which keeps `cause` attached.
  static Error Wrapping(std::string message, const Error& cause) {
    return Error(std::move(message), cause.node_);
  }

  const std::string& message() const { return node_->message; }
  // The attached cause, if any.
  std::optional<Error> cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // True when this error, or any cause in its chain, is `target` (the same identity).
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  Error(std::string message, std::shared_ptr<const Node> cause)
      : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause)})) {}
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with a formatted message ("errors.New(fmt.Sprintf(...))").
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted message that keeps `cause` attached ("%w"). The format names the cause's
// place itself, so the text is the one the caller writes.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace orvel

template <>
struct fmt::formatter<orvel::Error> : fmt::formatter<std::string_view> {
  auto format(const orvel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
