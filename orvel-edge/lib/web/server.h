// The daemon's HTTP/1.1 server on a Unix stream socket, serving one shared Router.
//
// Connections are served by a pool of worker threads (handlers may block on outside
// tools): an idle worker waits in accept, serves the connection it took until the
// connection ends, then waits again. The pool grows with the load up to
// `max_connections` connections at once; a worker that found no connection for
// `spare_thread_timeout` ends, so the pool shrinks back to one waiting worker once the
// load is gone. Connections beyond the cap wait in the listen backlog, and to make room
// for them the server evicts a connection that only reads what is left of a body nobody
// wanted after its answer, else one that holds no complete request (idle between
// requests, or still sending one), oldest first; requests being handled are never cut
// for this, nor is a connection that has had less than a tenth of a second to send its
// request or whose sent bytes wait to be read. A request evicted after some of it was
// read is answered 503 with Retry-After, as one beyond the request slots is, before its
// connection closes (behind nginx, which passes a body on as it comes, its client is
// still there to be told); a connection idle between requests is only closed.
//
// Request slots: the `max_connections` connections that the pool serves at once are
// shared as every other place is. Once a request's header is read, and before anything
// of its body is read or its handler runs, a request that acts for an account
// (`slot_account`) takes a share of them for as long as it holds its slot, but while a
// body that is read into memory arrives: such a body holds no share, as a header still
// arriving holds none, and the share is taken again once the body is whole (or the
// request refused alike, its handler not run). One account holds at most
// `request_slots.per_client` of them, and accounts together leave
// `request_slots.reserved` of them free, for privileged accounts (`answer_client`,
// asked only of an account past what is open to it) and for every client without an
// account (nginx's authorisation of every request, logins, pings, local programs: never
// refused for this, they are everyone's way in), and ordinary accounts leave
// `request_slots.reserved_operators` more free, for operators' requests that may change
// (MayChange). A request beyond them is answered 503 with Retry-After at once, its body
// unread, and its connection ends after the answer.
// The share goes back with the slot, as a long answer, a stream or an upload gives the
// slot up, and is taken again when it comes back, and for good once the answer is out.
//
// Time-outs: the first request's header must arrive within `read_header_timeout` of the
// accept; a keep-alive connection may then wait `idle_timeout` for its next request,
// whose header again has `read_header_timeout` from its first byte; every wait for more
// bytes of a request body is bounded by `read_body_timeout` (of an upload, by
// `read_upload_timeout`), and a body as a whole by a floor under its pace over a recent
// window (`body_pace`, Pace: counting only the time spent waiting for the client, and
// never more than the grace ahead of it); and a client that takes no answer byte for
// `write_timeout` is dropped. So no client can hold a worker for longer than these bounds
// without making progress; and an answer that ends (a File or Chunked body) is also held
// to a floor under its client's pace (`answer_pace`; an answer may ask its own,
// Response::MinPace), so that a client that makes a little progress now and then, enough
// to beat the time-out forever, still gives the answer up in bounded time, whatever it
// sent or took before.
//
// Long answers: an answer that its client may take for as long as it likes (a Chunked
// body, a list or an export written as it is produced, once it grows past
// `max_quick_answer_bytes`; a File answer of more bytes than that) gives the
// connection's request slot back for as long as it is written and takes one of the
// places of `long_answers` instead. So the request slots stay with the requests that
// are answered at once (nginx's authorisation of every request, a login, a device
// read, a ping), however many long answers run, and whoever holds them. One client
// holds at most its share of the places (who is one client: `answer_client`; by
// default the process at the other end of the socket), and some of them only a
// privileged client may take, some more only an operator or a privileged client, so
// that ordinary clients can never take them all, nor operators the privileged ones. A
// long answer beyond any of these bounds is refused with 503 and Retry-After, before
// its head is sent; one that ends gives its place back and its connection takes a
// request slot again (or closes, when none is free). A Chunked body is held back until
// it passes `max_quick_answer_bytes`: one that ends within them (a short list) is sent
// whole, in the connection's slot, and is never refused. A body held in memory (Json,
// Data) is written in the connection's slot, whatever its size: its handler has acted
// already. Every long answer has a floor under its client's pace (`answer_pace`, or the
// answer's own, Pace): one that falls behind is cut, and gives its place back, so
// that what a slow reader holds it gives back within minutes, while a client at the
// floor's pace has its answer whole. A client that hangs up ends its request's ctx
// (Request::ctx), whatever the handler is waiting for.
//
// Live streams (Stream: server-sent events, with no end of their own) and uploads (a
// multipart body that must be waited for) are long too, and each kind has places of
// its own, bounded alike (`streams`, `uploads`): streams that never end, or uploads, of
// any number of clients never keep another client's download or long list out. A
// stream lives only as long as what admitted it: `stream_grant` makes it a check, which
// the server asks every `stream_check_interval` and which ends the stream (its ctx)
// once it fails: its session or token ended, its account lost the right.
//
// Bodies: nothing of a body is read before its route is known. A request that no route
// takes (Router::Takes) is answered at once (the router's redirect or not-found answer)
// without its body being read, and the connection ends after that answer. A body that
// is not a multipart form is read into memory before the handler runs, up to
// `max_body_bytes` (a longer one answers 413 and closes the connection), while the
// connection may still be evicted at the cap like any request not yet whole (and its
// client told to come back); one whose
// client stops sending for `read_body_timeout`, or falls behind the body pace, is
// answered 400 "request body cut: i/o timeout" and the connection closes. What such
// bodies hold in memory, and the text fields of multipart forms, share one budget,
// `body_memory`: a body of at most 64 KiB needs none of it (no more than a request header,
// which every connection may hold), a larger one takes its declared length before its
// first byte is read (a chunked body: in steps as it grows, a form's fields: as they do)
// and gives it back when its request ends. Past the budget, or the client's share of it,
// or the part kept for privileged clients, the request is answered 503 with Retry-After at
// once; a body larger than its client could ever be granted answers 413.
//
// A multipart/form-data body is read when the handler first calls Request::Form(), its
// file parts spooled to files in a directory of the request's own below `spool_dir` as
// they arrive, so memory stays flat for any upload size. The first time that reading
// must wait for the client, the upload takes a place among the `uploads` (refused: the
// request is answered 503 in place of its handler's answer). An upload whose client stops
// sending for `read_upload_timeout`, or falls behind the body pace, is answered 400
// "upload cut: i/o timeout" in place of its handler's answer, whatever the handler
// made of its unread form; one whose client is gone is not answered. The form's
// directory is removed once the handler returns, before the answer is sent (after the
// stream of a Stream answer); a handler that keeps an upload moves or copies it
// elsewhere. What the file parts take on disk is held in a budget (`spool_budget`,
// SpoolBudget): an upload takes what its files have written and a step of 1 MiB ahead,
// more as they grow, and gives it back once the form's directory is removed; a declared
// length is checked before the first byte is read, not taken whole. An upload that could
// never fit the part open to its client answers 413; one that does not fit now because
// others hold room, or whose next step finds the budget, its client's share or its
// rank's part full, 503 with Retry-After in place of its handler's answer; and one whose
// next step finds the disk itself full, or whose write fails for want of room, 507, none
// of them naming a path. A route may bound a file part (LimitFilePart, router.h): the
// reading stops at the first byte past the bound and the connection closes after the
// answer, the rest of the body unread. A body that its handler left unread is read
// after the answer is written, for at most `max_unread_body_wait` in all (and 256 KiB),
// so that the connection can serve its next request; a longer one closes the connection
// after the answer. Meanwhile (and while a closing connection reads what its client
// still sends for a moment, so that the answer is not lost to a reset) the connection
// holds no request slot: it is the first to be closed for a client waiting at the cap.
// A Transfer-Encoding other than exactly "chunked" is refused (501, or 400 when
// malformed) and the connection closed, so no body can be read as a request of its own.
//
//   Router router;
//   Server srv(router, {.log = [](std::string_view line) { log.Error("{}", line); }});
//   if (auto st = srv.Listen(orvel::RootPath("/run/orvel-edge/core.sock")); !st) {
//     log.Error("{}", st.error());
//     return;
//   }
//   std::jthread t([&] { auto st = srv.Serve(); log.Error("{}", st.error()); });
//   ...
//   srv.Shutdown(5s);   // Serve returns ErrServerClosed ("http: Server closed")
//
// The router must outlive the server. Shutdown, Listen and Serve may be called from
// different threads; Serve runs on one thread at a time. Destroy the server only after
// Serve has returned: the destructor cuts remaining connections and joins the workers
// (a handler still running is waited for, so handlers should follow Request::ctx).
//
// Writes to a gone client must fail, not kill the daemon: sockets are written with
// MSG_NOSIGNAL, and the first server made catches SIGPIPE process-wide with a handler
// that does nothing (unless the program set its own disposition). Unlike SIG_IGN, a
// handler is reset by exec, so the daemon's children keep the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::web {

// What Serve returns once the server was shut down.
inline const Error ErrServerClosed = Error::New("http: Server closed");

// Which of the places kept among clients a client may take: an ordinary client none of
// them, an operator (one who may change what the server holds) those kept for
// operators, a privileged client those kept for operators and for the privileged.
enum class Rank : uint8_t { kOrdinary, kOperator, kPrivileged };

// Whether a request of `method` may change what the server holds: any but GET and HEAD,
// which only read. Only such requests of operators take the request slots kept for
// operators.
bool MayChange(std::string_view method);

// Who a request's client is, for its share of the long answers and the body memory (and
// its rank, for the request slots): `key` names it (one account, one process), and its
// `rank` says which of the places (and bytes) kept it may take.
struct AnswerClient {
  std::string key;
  Rank rank = Rank::kOrdinary;
};

// A bounded set of places that clients share: at most `total` at once, `per_client` of
// them for one client (at least 1), `reserved` only for privileged clients, and
// `reserved_operators` more only for operators and privileged clients (together less
// than `total`).
struct PlaceBounds {
  size_t total = 0;
  size_t per_client = 1;
  size_t reserved = 0;
  size_t reserved_operators = 0;
};

// How the clients that act for an account share the request slots: one account holds at
// most `per_client` of them (at least 1), and accounts leave `reserved` of them (less
// than all) free between them, for privileged accounts and for the clients without an
// account, and ordinary ones `reserved_operators` more, for the requests of operators
// that may change (MayChange). A privileged account is held to neither.
struct SlotShares {
  size_t per_client = 1;
  size_t reserved = 0;
  size_t reserved_operators = 0;
};

// A budget of bytes that clients share alike: at most `total` held at once, `per_client`
// of them by one client, and `reserved` of the total only for privileged clients.
struct ByteBounds {
  uint64_t total = 0;
  uint64_t per_client = 0;
  uint64_t reserved = 0;
};

// How the upload spool is shared (SpoolBudget). Its room is what its file system has
// free, counting what is spooled already as free, less `margin_percent` kept for the
// rest of the system. `reserved_percent` of the room only administrators (privileged
// clients) may take, `reserved_operators_percent` more only operators and
// administrators: an administrator may hold the whole room, an operator what the first
// leaves, anyone else what both leave (the part open to its rank). One client's holds
// together stay within half of its rank's part while it has several; its only one is
// bounded by the part alone.
struct SpoolShares {
  uint32_t margin_percent = 5;
  uint32_t reserved_percent = 25;
  uint32_t reserved_operators_percent = 25;
};

// The disk that the file parts of uploads (and other files made for clients, such as
// exports) are spooled to, as a budget of bytes whose room follows the file system's
// free space: at every take it is (free + spooled) less the margin, where `spooled` is
// what the holders have written so far (so a promise not yet written is not counted as
// free twice). A hold takes its bytes as they are about to be written (a step ahead);
// what it may come to in all is checked when it begins: refused for good when it could
// never fit the part open to its client, for now when the others hold too much. One
// budget serves every server that spools to the same file system (the daemon's two
// sockets spool below one temporary root), so it is shared (ServerOptions::spool_budget).
//
//   auto spool = std::make_shared<SpoolBudget>(SpoolBudget::FreeBytesOf(dir));
//   opts_a.spool_budget = opts_b.spool_budget = spool;
//   // a hold: takes a step, then more as it grows, and gives all of it back at its end
//   if (spool->Take(client, 0, step, whole) != SpoolBudget::Admission::kAdmitted) ...
//   spool->Spooled(step);
//   spool->Give(client.key, step, step, step);
//
// Safe from any thread.
class SpoolBudget {
 public:
  enum class Admission { kAdmitted, kServerFull, kClientFull, kTooLarge, kNoSpace };
  // What the spool's file system has free now, in bytes.
  using FreeBytes = std::function<Result<uint64_t>()>;
  // The free space of the file system of `dir` (statvfs: what users other than root may
  // still take).
  static FreeBytes FreeBytesOf(std::string dir);

  explicit SpoolBudget(FreeBytes free, SpoolShares shares = {});
  ~SpoolBudget();
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // Takes `bytes` more for a hold of `client` that holds `held` already (0: the hold
  // begins with them), and that may come to `in_all`: kTooLarge when `in_all` is more
  // than the part open to the client's rank; kClientFull past the client's share;
  // kServerFull past the part open to its rank (or when the free space cannot be read);
  // kNoSpace when a hold that grows finds less free on the file system than `bytes`.
  // A hold that begins is refused so unless all of `in_all` would fit now.
  [[nodiscard]] Admission Take(const AnswerClient& client, uint64_t held, uint64_t bytes, uint64_t in_all);
  // `bytes` more of what was taken were written to the spool.
  void Spooled(uint64_t bytes);
  // Gives back `bytes` of a hold of `key` that holds `held`, of which `spooled` were
  // written (and are gone now); the hold ends when it gives back all it held.
  void Give(const std::string& key, uint64_t held, uint64_t bytes, uint64_t spooled);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a live stream may go on: made once as the stream begins
// (ServerOptions::stream_grant), then asked from another thread of the server while the
// stream runs; it must not wait long (no outside tool, no network).
using StreamCheck = std::function<bool()>;

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  // Longest wait for the next bytes of a request body.
  std::chrono::milliseconds read_body_timeout{30000};
  // Longest wait for the next bytes of an upload (a multipart form that its handler
  // reads): what nginx promises a client between two reads on its upload routes
  // (client_body_timeout there). nginx passes each byte on as it reads it, so its own
  // time-out always comes first, and a pause it lets through is never cut here.
  std::chrono::milliseconds read_upload_timeout{60000};
  // A floor under the pace of a request body as a whole, over a recent window (Pace):
  // once the client is more than the grace behind it (counting only the waits for its
  // bytes, and no more than the grace of bytes sent ahead), the body is cut (as at a
  // time-out). A weak cellular link (16 KiB/s) keeps it, pauses of less than the grace
  // included when it makes up for them. 0 bytes a second: none.
  Pace body_pace{.bytes_per_second = 16 * 1024, .grace = std::chrono::seconds(60)};
  // Longest wait of a keep-alive connection for its next request.
  std::chrono::milliseconds idle_timeout{75000};
  // Longest time without progress while writing an answer.
  std::chrono::milliseconds write_timeout{30000};
  // Connections served at once, not counting long answers: the request slots.
  size_t max_connections = 128;
  // The requests in progress of one account, the request slots kept from accounts that
  // are not privileged, and those kept from ordinary accounts' requests for operators'
  // changes. An account past 32 requests at once is a script or a crowd, not a person;
  // three of them can fill the slots open to accounts, and the 32 kept leave room for the
  // logins (16 at most in progress) and for nginx's authorisation of everyone's requests,
  // which are answered at once. The 16 kept for changes are half an account's share: an
  // operator's changes, which a person makes one at a time, find a slot beside any crowd
  // of reads, while readers keep 80.
  SlotShares request_slots{.per_client = 32, .reserved = 32, .reserved_operators = 16};
  // The account a request acts for, for its share of the request slots ("account 5"), or
  // "" for a client without one, whom they never refuse. Asked of every request as soon
  // as its header is read: it must be cheap (a header, no look-up). The account's rank is
  // asked of `answer_client`, only once the account is past what is open to ordinary
  // ones. Empty: no request acts for an account.
  std::function<std::string(const Request&)> slot_account;
  // Long answers written at once, those of one client among them, those that only a
  // privileged client may take, and those that ordinary clients leave to operators.
  PlaceBounds long_answers{.total = 64, .per_client = 8, .reserved = 8, .reserved_operators = 8};
  // The floor under the pace at which a client takes an answer that ends (a File or
  // Chunked body, Pace), counted only over the time the server waits for the
  // client and over a recent window, unless the answer asks its own
  // (Response::MinPace); a Stream has none. At 16 KiB a second (128 kbit/s, which a weak
  // cellular link keeps) a backup of 100 MB still arrives, in under two hours; a client
  // that stops taking it gives its place back within the grace, however much it took
  // before. 0 bytes a second: none.
  Pace answer_pace{.bytes_per_second = 16 * 1024, .grace = std::chrono::seconds(60)};
  // Live streams, and uploads read slower than they are taken, each apart.
  PlaceBounds streams{.total = 32, .per_client = 4, .reserved = 4};
  PlaceBounds uploads{.total = 16, .per_client = 4, .reserved = 4};
  // The check that a live stream's request is still admitted, made as it begins;
  // empty, or returning an empty check: the stream is not checked.
  std::function<StreamCheck(const Request&)> stream_grant;
  std::chrono::milliseconds stream_check_interval{1000};
  // Longest wait, in all, for the rest of a body that the handler left unread.
  std::chrono::milliseconds max_unread_body_wait{1000};
  // Who the client of a request is, for its share of the long answers and of the body
  // memory, with its rank, also asked of an account past the request slots open to
  // ordinary ones. Empty: the process at the other end of the socket ("pid 1234",
  // Request::peer_pid), ordinary.
  std::function<AnswerClient(const Request&)> answer_client;
  // The most bytes of a Chunked or File body that go out as a quick answer: a Unix socket
  // takes that much at once (its send buffer is about 200 KiB), whatever its client's
  // pace.
  size_t max_quick_answer_bytes = 64 * 1024;
  uint32_t max_header_bytes = 64 * 1024;
  // Bodies that are not multipart forms, held in memory.
  uint64_t max_body_bytes = 32ULL << 20;
  // The memory of such bodies, and of the text fields of forms, of all clients together,
  // of one client (as much as the largest body), and kept for privileged clients.
  ByteBounds body_memory{.total = 64ULL << 20, .per_client = 32ULL << 20, .reserved = 16ULL << 20};
  // The text fields of a multipart form together, held in memory.
  uint64_t max_form_value_bytes = 10ULL << 20;
  // A whole multipart body; 0: no limit but the disk.
  uint64_t max_form_bytes = 0;
  // Where multipart file parts are spooled (created 0700 when missing); "": $TMPDIR,
  // else /tmp. The daemon passes a directory below its temporary root.
  std::string spool_dir;
  // The budget of the spool's file system, shared with every other server that spools
  // there; empty: one of the server's own over `spool_dir`, with the default shares.
  std::shared_ptr<SpoolBudget> spool_budget;
  // Run before anything is spooled; a failure refuses the form with its error (the
  // daemon checks that its temporary root is still its own).
  std::function<Status()> spool_check;
  // How long a worker beyond the first waits for a connection before it ends.
  std::chrono::milliseconds spare_thread_timeout{5000};
  // Where the server reports what went wrong outside a handler's answer (a failing
  // accept, a handler that threw past the router, a stream that failed): one line each.
  // Empty: nowhere.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes any file at `path` (a stale socket of an earlier run), binds a Unix stream
  // socket there (made 0600 before the bind, so no other user can connect before the
  // mode is set), listens, and sets the file's mode to 0644. Errors read as
  // "listen unix <path>: bind: address already in use".
  [[nodiscard]] Status Listen(const std::string& path);

  // Accepts and serves connections until Shutdown; then stops accepting, removes the
  // socket file (when it is still the one this server bound) and returns
  // ErrServerClosed without waiting for requests in progress. Returns ErrServerClosed
  // at once when Shutdown came first.
  [[nodiscard]] Status Serve();

  // Ends every live stream at once, as the end of what admitted it does (its ctx ends;
  // its client sees the answer end), and each stream that begins later as soon as it
  // begins; everything else is served as before. For the start of a stop: what stands in
  // front of the server (nginx) waits for the streams it passes on before it stops, and
  // a stream has no end of its own to wait for.
  void EndStreams();

  // The uploads that hold a place now (ServerOptions::uploads): those whose reading
  // waited for their clients, until their answers end.
  size_t UploadsWaiting() const;

  // Stops accepting, closes connections that hold no request in progress, ends the
  // ctx of running streams, and waits up to `grace` for requests in progress; those
  // still running then have their ctx ended and their connections cut, and Shutdown
  // returns without waiting further. Later calls only repeat the cut.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::edge::web
