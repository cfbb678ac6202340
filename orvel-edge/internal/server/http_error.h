// HttpError: what a request handler throws to end its request with an error answer.
// The recovery stage (recovery.h) turns it into the status `Status()` with the error
// envelope {"error": {"code": Code(), "message": Error()}}.
//
//   throw HttpError(404, "task not found");                        // code = status
//   throw HTTPErrorBadRequest("invalid input, err: {}", err);      // 400
//   throw HTTPErrorf(500, "failed to get welcome info, err:{}", err);
//
// Values are immutable; safe to share between threads.
//
// See also: the HTTP server is lib/web/server.h; the component serving the core
// socket is pkg/core/server/server.h.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orvel::edge::server {

class HttpError : public std::exception {
 public:
  // Code equal to the status, as handlers nearly always use it.
  HttpError(int status, std::string message) : HttpError(status, std::move(message), status) {}
  // The fields in the order of the record: status, message, code.
  HttpError(int status, std::string message, int code)
      : status_(status), message_(std::move(message)), code_(code) {}

  // The code put into the envelope.
  int Code() const noexcept { return code_; }
  // The message.
  const std::string& Error() const noexcept { return message_; }
  // The HTTP status of the answer.
  int Status() const noexcept { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  std::string message_;
  int code_;
};

// An HttpError with status and code `status` and the formatted message.
template <class... Args>
HttpError HTTPErrorf(int status, fmt::format_string<Args...> f, Args&&... args) {
  return HttpError(status, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
HttpError HTTPErrorBadRequest(fmt::format_string<Args...> f, Args&&... args) {
  return HttpError(400, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
HttpError HTTPErrorUnauthorized(fmt::format_string<Args...> f, Args&&... args) {
  return HttpError(401, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
HttpError HTTPErrorForbidden(fmt::format_string<Args...> f, Args&&... args) {
  return HttpError(403, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
HttpError HTTPErrorRequestEntityTooLarge(fmt::format_string<Args...> f, Args&&... args) {
  return HttpError(413, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orvel::edge::server
