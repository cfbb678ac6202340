// What a request handler sees of one HTTP exchange: the Request as received (headers,
// query, cookies, body or multipart form, path parameters of the matched route) and the
// Response it fills in (a JSON or byte body, a file from disk, or a stream produced
// after the handler returns). The HTTP library of the server never shows here.
//
//   void GetTask(Context& c) {                               // router.h
//     std::string id = c.req.Param("id");
//     if (auto limit = c.req.Query("limit")) ...
//     c.res.Json(200, {{"data", task}});
//   }
//
// A Request belongs to the thread that serves it (its ctx may be handed to other
// threads); it cannot be copied, so a handler never keeps a stale copy of the form or
// body. A Response is filled by one thread; the server reads it once the handler
// returned. Headers compare names case-insensitively and keep arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/jsonwrite.h"

namespace orvel::edge::web {

// Form reading errors, as the handlers' messages quote them.
inline const Error ErrNotMultipart = Error::New("request Content-Type isn't multipart/form-data");
inline const Error ErrMissingFile = Error::New("http: no such file");
// A file part longer than its route allows (Request::LimitFilePart); the reading error
// keeps it attached and reads the limit's own message.
inline const Error ErrFilePartTooLarge = Error::New("multipart: file part too large");
// What a client is told (507) when its upload, or what a route makes of it, could not be
// written for want of room on the device: never the path that the failure names.
inline const Error ErrUploadNoSpace = Error::New("no space left on the device for the upload");

// A bound on the file parts of one form field, enforced while the body is read.
struct FilePartLimit {
  std::string field;
  uint64_t max_bytes = 0;
  std::string message;  // the text of the reading error
};

// The JSON text of answers and event streams (common/jsonwrite.h).
using orvel::JsonMarshal;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One file part of a multipart form, spooled to disk while the body was read.
struct UploadedFile {
  std::string field;     // the form field's name
  std::string filename;  // last element of the client's file name; never used as a path
  std::string path;      // the spooled copy, removed before the answer is sent (after
                         // the stream of a Stream answer)
  uint64_t size = 0;
  Headers headers;
};

struct MultipartForm {
  std::multimap<std::string, std::string> values;
  std::vector<UploadedFile> files;

  // The first value of a field, nullopt when absent.
  std::optional<std::string> Value(std::string_view name) const;
  // The first file of a field, nullptr when absent.
  const UploadedFile* File(std::string_view name) const;
};

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;
  std::string target;       // the request-target as received ("/a/b?x=1")
  std::string path;         // decoded path of the target
  std::string raw_query;    // after "?", undecoded
  Headers headers;          // as received, "Host" included
  std::string remote_addr;  // the peer as the server knows it ("" on a Unix socket)
  // The process at the other end of the Unix socket, as the kernel saw it connect (its
  // credentials); 0 when unknown.
  int64_t peer_pid = 0;
  int version = 11;         // HTTP version times ten (10 or 11)
  // The declared body length ("Content-Length"); -1 when unknown (chunked).
  int64_t content_length = 0;
  // Ends when the client hangs up, when a stream is stopped by the server's shutdown,
  // when the server cuts the request after its grace period, and once the answer has
  // been sent. Pass it to work that should end with the request.
  orvel::Context ctx;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // A path parameter of the matched route ("" when the route has none of that name).
  // A wildcard's value starts with "/".
  std::string Param(std::string_view name) const;
  // Every path parameter of the matched route, in the order of the route's path.
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // The first value of a query parameter; nullopt when absent ("?event" gives "").
  std::optional<std::string> Query(std::string_view key) const;
  std::vector<std::string> QueryAll(std::string_view key) const;
  // The raw value of a cookie as sent (not URL-decoded; QueryUnescape it when the
  // writer escaped it); nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The body of a request that is not a multipart form, read by the server before the
  // handler runs (bounded: larger bodies are answered 413 by the server).
  const std::string& Body() const { return body_; }
  // The multipart form. Its body is read from the connection and its file parts are
  // spooled to disk on the first call (so call it on the request's own thread, from
  // the handler), after the handler had the chance to refuse the request unread.
  // Errors: ErrNotMultipart for another content type, otherwise a text that suits
  // "invalid input, err: %s" ("multipart: NextPart: EOF", "multipart: message too
  // large", ...). Later calls return the same result.
  [[nodiscard]] Result<const MultipartForm*> Form() const;
  // The first file of a form field; ErrMissingFile ("http: no such file") when the
  // form has none, or the form's error.
  [[nodiscard]] Result<const UploadedFile*> FormFile(std::string_view field) const;
  // Bounds the file parts of `field` before the form is read (a route sets it with the
  // middleware LimitFilePart of router.h): a part longer than `max_bytes` ends the
  // reading as soon as its next byte is known, with an error that wraps
  // ErrFilePartTooLarge and reads `message`. Nothing beyond the bound is spooled, and
  // the connection closes after the answer, so the rest of the body is never read.
  void LimitFilePart(std::string field, uint64_t max_bytes, std::string message);

 private:
  friend class Router;
  friend class Connection;

  // Back to a request as constructed, keeping what the strings had allocated (the
  // server reads the next request of a connection into the same object).
  void Reset();

  std::vector<std::pair<std::string, std::string>> params_;
  std::string body_;
  mutable std::optional<MultipartForm> form_;
  mutable std::optional<Error> form_error_;
  // Reads the multipart body on the first Form() call.
  mutable std::function<Result<MultipartForm>()> form_reader_;
  std::vector<FilePartLimit> file_part_limits_;
};

// A floor under the pace at which a client takes an answer that ends (or sends a body,
// ServerOptions::body_pace), kept over a recent window: only the time the server waits
// for the client counts (a producer that takes its time is no fault of the client's),
// and the client may be at most `grace` behind `bytes_per_second` at any moment, while
// bytes it took or sent ahead of that pace count for no more than `grace` either. So a
// client that sent or took a great deal early still falls behind once it stalls for
// longer than the grace, and a link that keeps the pace on average, pausing for less
// than the grace and making up for each pause, never does. A client that falls behind
// has its answer cut (the connection aborted, so the answer reads as broken: short of its
// declared length, or a chunked body without its end) and gives the answer's place back,
// so an answer that holds a place, or a file, is held for a bounded time. Every File and
// Chunked answer has one (ServerOptions::answer_pace, Response::MinPace); a Stream, which
// has no end of its own, has none.
struct Pace {
  uint64_t bytes_per_second = 0;  // 0: no floor
  std::chrono::milliseconds grace{0};
};

// The body writer of a Stream answer; valid only while its `produce` runs.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes and flushes one chunk; false once the client is gone, too slow (the write
  // time-out passed), or Done() ended. The stream must then end. Safe from any thread.
  virtual bool Write(std::string_view data) = 0;
  // Ends when the client hangs up or the server stops (the request's ctx).
  virtual const orvel::Context& Done() const = 0;
};

class Response {
 public:
  enum class Kind { kNone, kBody, kFile, kStream };

  Headers headers;

  // A JSON body ("application/json; charset=utf-8"), written as JsonMarshal writes it.
  void Json(int status, const nlohmann::ordered_json& body);
  void Json(int status, const nlohmann::json& body);
  // Braced bodies ({{"data", x}}) keep their members in the order written.
  void Json(int status, std::initializer_list<nlohmann::detail::json_ref<nlohmann::ordered_json>> body) {
    Json(status, nlohmann::ordered_json(body));
  }
  void Data(int status, std::string content_type, std::string body);
  // A body streamed from a file on disk, opened after the handler returns. With status
  // 200 it honours "Range" (one range) and "If-Modified-Since". A missing file answers
  // 404; a failure after the first byte aborts the connection, so the client cannot
  // take a cut-short file for a whole one. A file larger than the socket takes at once
  // is a long answer (server.h).
  void File(int status, std::string content_type, std::string path);
  // A File answer of a file made for this one answer (an export's archive): it is new
  // at every request, so neither a part of an earlier answer ("Range") nor an earlier
  // answer's date ("If-Modified-Since") names anything of it, and it always goes out
  // whole, with its length and without "Accept-Ranges" or "Last-Modified".
  void OneOffFile(int status, std::string content_type, std::string path);
  // A body produced after the handler returns, on the connection's thread, sent
  // chunked (close-delimited to HTTP/1.0 clients). The status and headers go out before
  // `produce` runs. `produce` returning ends the body cleanly; an exception from it is
  // logged and aborts the connection (the client sees a truncated transfer). A stream
  // has no end of its own (server-sent events): it runs until its client or the server
  // ends it, so it is a long answer (server.h) from its start: it gives the connection's
  // place among those served at once up while it runs and takes one of the server's
  // places for long answers instead, of which one client holds only its share; beyond
  // the bounds the server answers 503 in place of `produce`.
  void Stream(int status, std::string content_type, std::function<void(StreamWriter&)> produce);
  // A body produced as Stream's is, that ends by itself once written (a list written as
  // it is read, an export). Its head waits until the body passes what the socket takes
  // at once: a short body goes out whole, as any answer; a longer one is a long answer
  // from then on, or is refused with 503 (its writer then fails, as for a gone client).
  void Chunked(int status, std::string content_type, std::function<void(StreamWriter&)> produce);
  // A Chunked body whose length is known before it is produced (a backup's archive of
  // files whose sizes were taken): sent with "Content-Length" rather than chunked, to
  // HTTP/1.0 clients too, so that a cut shows as a short body whatever the client's
  // HTTP version. The writer fails at a write that would pass `length` (nothing of it is
  // sent), and a producer that ends short of it has the connection aborted: the client
  // never takes another amount for the whole body.
  void Chunked(int status, std::string content_type, uint64_t length, std::function<void(StreamWriter&)> produce);

  // A "Set-Cookie" header: the value query-escaped (and quoted when it then holds a
  // blank or a comma), "; Path=", "; Domain=" (left out when not a valid cookie
  // domain, e.g. with a port), "; Max-Age=" (>0: the value, <0: 0), "; HttpOnly",
  // "; Secure".
  void SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                 std::string_view domain, bool secure, bool http_only);

  // Runs once the answer has been sent or has failed (e.g. to remove a file served
  // with File). Several may be added; they run in order.
  void OnFinish(std::function<void()> fn) { on_finish_.push_back(std::move(fn)); }
  // Runs, before those of OnFinish, only once the whole answer has been handed to the
  // client's socket (not after a failure, a cut or a refusal).
  void OnSent(std::function<void()> fn) { on_sent_.push_back(std::move(fn)); }

  // This answer's own floor under the pace at which the client takes a File or Chunked
  // body (Pace), in place of the server's (ServerOptions::answer_pace): an answer
  // whose pace its operator tunes apart (an audit export). 0 bytes a second: none.
  void MinPace(uint64_t bytes_per_second, std::chrono::milliseconds grace) {
    pace_ = Pace{.bytes_per_second = bytes_per_second, .grace = grace};
  }

  bool Written() const { return status_ != 0; }
  // The status set by the handler; 0 while nothing was written.
  int status() const { return status_; }
  Kind kind() const { return kind_; }
  // Whether a kStream answer is a Stream, not a Chunked body.
  bool open_ended() const { return open_ended_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& body() const { return body_; }     // of Json and Data
  const std::string& file() const { return file_; }     // of File

 private:
  friend class Connection;

  Kind kind_ = Kind::kNone;
  bool open_ended_ = false;
  int status_ = 0;
  std::string content_type_;
  std::string body_;
  std::string file_;
  bool one_off_file_ = false;
  std::optional<uint64_t> length_;
  std::function<void(StreamWriter&)> stream_;
  std::vector<std::function<void()>> on_finish_;
  std::vector<std::function<void()>> on_sent_;
  std::optional<Pace> pace_;  // none: the server's
};

}  // namespace orvel::edge::web
