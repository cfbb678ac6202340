/*
 * Sends one HTTPS request per call and returns the server's status and body, or an error worded
 * for the caller. HTTPRequest fills a Request and TlsOptions for Do, which turns exceptions into
 * errors around DoRequest; that one parses the URL, checks method and headers, configures a TLS
 * context and runs an Exchange. The Exchange chains asynchronous steps (resolve, connect,
 * handshake, write, read head, read body) on its own io_context, each callback starting the next
 * step or calling Finish. A failure before the final status is known fails the Result; a later one
 * goes into body_error, so the status survives.
 */
#include "remote-agent-sdk/httpwrap/httpwrap.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "common/openssl_ptr.h"
#include "common/strings.h"
#include "common/text_forms.h"

namespace orvel::sdk::httpwrap {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Set on a fresh parser for each head, so an informational answer does not use up the allowance of
// the final one.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Informational answers (100 Continue, 103 Early Hints) read past before the final one.
constexpr int kMaxInformational = 5;

using orvel::BioPtr;
using orvel::PkeyPtr;
using orvel::X509Ptr;

// Never ask a terminal for a pass phrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the bytes of `pem` in place instead of copying them, so the text has to outlive
// it.
BioPtr MemBio(std::string_view pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Every certificate of the PEM text, in order; other blocks are passed over.
std::vector<X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemBio(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    // Null means the end of the text or a block that does not decode; either way the certificates
    // read so far are kept.
    if (x == nullptr) break;
    certs.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

// Takes the oldest entry of the thread's error queue and drops the rest, so it has to run right
// after the failing call, before other OpenSSL work adds to the queue.
std::string OpensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A client certificate (leaf first, then its chain) with its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair{.chain = ReadCertificates(cert_pem), .key = nullptr};
  // The certificate is judged before the key, so when both inputs are unreadable the certificate
  // is the one reported.
  if (pair.chain.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  BioPtr key_bio = MemBio(key_pem);
  // An encrypted key, a malformed one and an empty text all end as a null key here and share one
  // message.
  pair.key.reset(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!pair.key) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  // Compares the key with the leaf alone; the other certificates of the chain are not matched
  // against anything here.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  return pair;
}

// Has to run before an Exchange is built from `ctx`, because an SSL object takes over the
// context's settings when it is created. Verification is set up first, then the client's key pair
// if there is one.
Status Configure(asio::ssl::context& ctx, const TlsOptions& tls) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // With verification off, `ca_pem` and `system_roots` are not looked at, but a client certificate
  // is still loaded below.
  if (!tls.verify) {
    ctx.set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (tls.system_roots) {
      if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();  // an empty store then
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    // The store takes its own reference to each certificate, so the anchors stay when `cas` is
    // released at the end of this block.
    auto cas = ReadCertificates(tls.ca_pem);
    for (const X509Ptr& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();  // a duplicate
    }
    // A given CA is an anchor in its own right, also when it is an intermediate.
    if (!cas.empty()) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  // Just one of the two being set is an error, not "no client certificate": a certificate without
  // a key goes on to LoadKeyPair and fails there on the key input.
  if (tls.cert_pem.empty() && tls.key_pem.empty()) return {};

  auto pair = LoadKeyPair(tls.cert_pem, tls.key_pem);
  if (!pair) return Fail(pair.error());
  if (SSL_CTX_use_certificate(native, pair->chain.front().get()) != 1) {
    return Fail(Errorf("tls: failed to use certificate: {}", OpensslText()));
  }
  // Starts at 1 because the leaf was set above. The add1 call takes a reference, so `pair` can be
  // released when this function returns.
  for (size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, pair->chain[i].get()) != 1) {
      return Fail(Errorf("tls: failed to use certificate chain: {}", OpensslText()));
    }
  }
  // The leaf has to be in the context already, since the key is checked against it.
  if (SSL_CTX_use_PrivateKey(native, pair->key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  return {};
}

// The parts of an "https://host[:port]/path" URL that a request needs.
struct Url {
  std::string host;       // without brackets
  std::string port;       // "443" when the URL has none
  std::string authority;  // the Host header: as written in the URL
  std::string target;     // path and query
  bool is_ip = false;
};

Result<Url> ParseUrl(std::string_view raw) {
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Errorf("parse {}: net/url: invalid control character in URL", Quote(raw)));
    if (c == ' ') return Fail(Errorf("parse {}: invalid character \" \" in URL", Quote(raw)));
  }
  const size_t colon = raw.find("://");
  if (colon == std::string_view::npos) return Fail(Errorf("unsupported protocol scheme \"\""));
  std::string scheme = AsciiLower(raw.substr(0, colon));
  if (scheme != "https") return Fail(Errorf("unsupported protocol scheme {}", Quote(scheme)));
  std::string_view rest = raw.substr(colon + 3);
  // The fragment is dropped before the authority is cut out, so it reaches neither the Host header
  // nor the target.
  rest = rest.substr(0, rest.find('#'));
  const size_t end = rest.find_first_of("/?");
  Url u;
  u.authority = std::string(rest.substr(0, end));
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (u.authority.find('@') != std::string::npos) {
    return Fail(Errorf("parse {}: user information is not accepted", Quote(raw)));
  }
  std::string_view hostport = u.authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the brackets mark where it ends: "[::1]:8443" gives
  // host "::1" and port "8443".
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("parse {}: missing ']' in host", Quote(raw)));
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("parse {}: invalid port after host", Quote(raw)));
      port = after.substr(1);
    }
  } else {
    const size_t c = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, c));
    if (c != std::string_view::npos) port = hostport.substr(c + 1);
  }
  if (!port.empty()) {
    auto n = Atoi(port);
    // The digit test refuses a signed port such as "+443" whatever Atoi makes of it; 0 and 65536
    // fall outside the range.
    if (!n || *n < 1 || *n > 65535 || !IsAsciiDigit(port.front())) {
      return Fail(Errorf("parse {}: invalid port {} after host", Quote(raw), Quote(fmt::format(":{}", port))));
    }
  }
  u.port = port.empty() ? "443" : std::string(port);
  error_code ec;
  // The parsed address itself is discarded; success just marks the host as an IP, which decides in
  // PrepareSsl on the server name sent and the kind of identity check.
  asio::ip::make_address(u.host, ec);
  u.is_ip = !ec;
  return u;
}

// A header field value holds no control byte but the tab.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // Refusing CR and LF keeps a value like "v\r\nInjected: 1" from starting a header line of its
    // own. Bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Applied to methods and header names alike, which share the token syntax in HTTP; an empty name
// is not a token.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

// "Post", "Get": how the peers' client names the operation of a failed request.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, AsciiUpper(method.front()));
  op += AsciiLower(method.substr(1));
  return op;
}

// One exchange on its own I/O context, driven on the caller's thread. A single timer
// bounds the whole of it: when it fires, whatever is pending is cancelled.
class Exchange {
 public:
  // `req` and `url` are kept by reference and have to outlive the object.
  Exchange(const Request& req, const Url& url, asio::ssl::context& ctx, bool verify)
      : req_(req), url_(url), verify_(verify), resolver_(ioc_), stream_(ioc_, ctx), timer_(ioc_) {}

  // Call it once per object: the answer, the failure and the flags are not reset, and `ioc_` is
  // not restarted.
  Result<Answer> Run(bhttp::request<bhttp::string_body> msg) {
    msg_ = std::move(msg);
    if (Status st = PrepareSsl(); !st) return Fail(st.error());
    timer_.expires_after(req_.timeout);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;  // cancelled: the exchange ended in time
      // Set before the cancellations, so that the handlers they wake see the flag and report the
      // deadline instead of an aborted operation.
      timed_out_ = true;
      resolver_.cancel();
      beast::get_lowest_layer(stream_).cancel();
    });
    resolver_.async_resolve(url_.host, url_.port, [this](error_code ec, tcp::resolver::results_type results) {
      OnResolved(ec, std::move(results));
    });
    // Blocks until no operation is pending, the timer included, which is why Finish has to cancel
    // it.
    ioc_.run();
    if (failure_) return Fail(*failure_);
    return std::move(answer_);
  }

 private:
  Status PrepareSsl() {
    SSL* ssl = stream_.native_handle();
    // The server name extension carries DNS names, not addresses, so it is left out for an IP.
    if (!url_.is_ip && SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1) {
      return Fail(Errorf("tls: server name {}: {}", Quote(url_.host), OpensslText()));
    }
    if (!verify_) return {};
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The name must match the certificate's alternative names: the subject's common name is not
    // consulted, and a wildcard covering part of a label, such as "f*.example", does not count.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int ok = url_.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size());
    if (ok != 1) return Fail(Errorf("tls: server name {}: {}", Quote(url_.host), OpensslText()));
    return {};
  }

  Error TooLarge() const { return Errorf("http: response body larger than {} bytes", req_.max_body_bytes); }

  // Ends the exchange, so callers start no further step after it. No failure means that `answer_`
  // stands, possibly with a body_error. Cancelling the timer and closing the socket leave nothing
  // pending, and Run can return.
  void Finish(std::optional<Error> failure) {
    failure_ = std::move(failure);
    timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // The failure of a step, unless the time limit caused it.
  Error StepError(std::string what) const {
    if (timed_out_) {
      return Wrap(ErrDeadlineExceeded, "{}: {} (Client.Timeout exceeded while awaiting headers)", Prefix(),
                  ErrDeadlineExceeded);
    }
    return Errorf("{}: {}", Prefix(), what);
  }
  std::string Prefix() const { return fmt::format("{} {}", OpName(req_.method), Quote(req_.url)); }

  void OnResolved(error_code ec, tcp::resolver::results_type results) {
    if (ec) return Finish(StepError(fmt::format("dial tcp: lookup {}: {}", url_.host, ec.message())));
    // Tries the resolved endpoints in turn until one connects; `ep` is the one that did.
    beast::get_lowest_layer(stream_).async_connect(results, [this](error_code ec, const tcp::endpoint& ep) {
      if (ec) {
        return Finish(
            StepError(fmt::format("dial tcp {}:{}: connect: {}", url_.host, url_.port, AsciiLower(ec.message()))));
      }
      peer_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
      stream_.async_handshake(asio::ssl::stream_base::client, [this](error_code ec) { OnHandshake(ec); });
    });
  }

  void OnHandshake(error_code ec) {
    if (ec) {
      // A rejected certificate shows up as a general handshake error, so the stored verification
      // result is asked for the actual cause.
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify_ && verify != X509_V_OK) {
        return Finish(StepError(
            fmt::format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(verify))));
      }
      return Finish(StepError(fmt::format("remote error: tls: {}", ec.message())));
    }
    bhttp::async_write(stream_, msg_, [this](error_code ec, std::size_t) {
      if (ec) return Finish(StepError(fmt::format("write tcp {}: {}", peer_, ec.message())));
      ReadHead();
    });
  }

  void ReadHead() {
    // A parser handles one message, so each head gets a new one. `buffer_` is kept, as it may
    // already hold the bytes that follow an informational head.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body's limit applies once the head is in: an announced length beyond it must
    // still let the status through.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD answer may announce a length yet has no body; with skip the parser is complete after
    // the head and waits for nothing more.
    if (req_.method == "HEAD") parser_->skip(true);
    bhttp::async_read_header(stream_, buffer_, *parser_, [this](error_code ec, std::size_t) {
      if (ec) {
        // A connection closed before the head can surface as any of these three codes; they are
        // reported alike.
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          return Finish(StepError("EOF"));
        }
        return Finish(StepError(fmt::format("read tcp {}: {}", peer_, ec.message())));
      }
      const int status = static_cast<int>(parser_->get().result_int());
      // 101 counts as final. Five informational heads are passed over; a sixth makes the counter 6
      // and is itself taken as the answer.
      if (status >= 100 && status < 200 && status != 101 && ++informational_ <= kMaxInformational) {
        return ReadHead();
      }
      answer_.status = status;
      ReadBody();
    });
  }

  void ReadBody() {
    // An announced length is judged before reading: 3000000 against a limit of 1048576 ends here
    // with the status kept. A body without an announced length is caught by the limit set below.
    if (auto length = parser_->content_length(); length && *length > req_.max_body_bytes) {
      answer_.body_error = TooLarge();
      return Finish(std::nullopt);
    }
    parser_->body_limit(req_.max_body_bytes);
    if (parser_->is_done()) {
      answer_.body = std::move(parser_->get().body());
      return Finish(std::nullopt);
    }
    bhttp::async_read(stream_, buffer_, *parser_, [this](error_code ec, std::size_t) {
      if (!ec) {
        answer_.body = std::move(parser_->get().body());
        return Finish(std::nullopt);
      }
      // Tested first, because the cancelled read also arrives here with an error code of its own.
      if (timed_out_) {
        answer_.body_error = Wrap(ErrDeadlineExceeded, "{} (Client.Timeout or context cancellation while reading body)",
                                  ErrDeadlineExceeded);
      } else if (ec == bhttp::error::body_limit) {
        answer_.body_error = TooLarge();
      } else if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated ||
                 ec == asio::error::eof) {
        answer_.body_error = Error::New("unexpected EOF");
      } else {
        answer_.body_error = Errorf("read tcp {}: {}", peer_, ec.message());
      }
      Finish(std::nullopt);
    });
  }

  const Request& req_;
  const Url& url_;
  const bool verify_;
  // Declared ahead of the resolver, stream and timer, which are built on it and have to be
  // destroyed before it.
  asio::io_context ioc_;
  tcp::resolver resolver_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::steady_timer timer_;
  bhttp::request<bhttp::string_body> msg_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::string peer_;
  int informational_ = 0;
  bool timed_out_ = false;
  Answer answer_;
  std::optional<Error> failure_;
};

Result<Answer> DoRequest(const Request& req, const TlsOptions& tls);

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // Raises the letter after each dash: "x-trace" becomes "X-Trace".
    upper = c == '-';
  }
  return out;
}

// The method is checked before the URL, while DoRequest parses the URL first, so with both bad the
// two report different errors. Headers are not looked at here.
Status CheckRequest(const Request& req) {
  if (!ValidToken(req.method)) return Fail(Errorf("net/http: invalid method {}", Quote(req.method)));
  if (auto url = ParseUrl(req.url); !url) return Fail(url.error());
  return {};
}

// Loads the pair just as Configure does, except that two empty inputs fail here and mean "no
// client certificate" there.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  if (auto pair = LoadKeyPair(cert_pem, key_pem); !pair) return Fail(pair.error());
  return {};
}

Result<Answer> Do(const Request& req, const TlsOptions& tls) {
  // Asio reports a few resource failures (no memory for a TLS context, no descriptor for
  // the timer) by throwing; they end this call like any other failure.
  try {
    return DoRequest(req, tls);
  } catch (const std::exception& e) {
    return Fail(Errorf("{} {}: {}", OpName(req.method), Quote(req.url), e.what()));
  }
}

namespace {

// Everything that can be refused without the network is checked before the Exchange is run, so a
// bad request opens no connection.
Result<Answer> DoRequest(const Request& req, const TlsOptions& tls) {
  const std::string prefix = fmt::format("{} {}", OpName(req.method), Quote(req.url));
  auto url = ParseUrl(req.url);
  if (!url) return Fail(Wrap(url.error(), "{}: {}", prefix, url.error()));
  if (!ValidToken(req.method)) return Fail(Errorf("net/http: invalid method {}", Quote(req.method)));
  if (url->host.empty()) return Fail(Errorf("{}: http: no Host in request URL", prefix));

  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(url->target);
  msg.version(11);
  msg.set(bhttp::field::host, url->authority);
  for (const auto& [name, value] : req.headers) {
    if (!ValidToken(name)) return Fail(Errorf("{}: net/http: invalid header field name {}", prefix, Quote(name)));
    if (!ValidHeaderValue(value)) {
      return Fail(Errorf("{}: net/http: invalid header field value for {}", prefix, Quote(name)));
    }
    msg.insert(name, value);
  }
  // Set after the caller's headers, so it replaces a Connection field given there; each call uses
  // its connection once.
  msg.set(bhttp::field::connection, "close");
  msg.body() = req.payload;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  msg.prepare_payload();

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (Status st = Configure(ctx, tls); !st) return Fail(Wrap(st.error(), "{}: {}", prefix, st.error()));
  Exchange exchange(req, *url, ctx, tls.verify);
  return exchange.Run(std::move(msg));
}

}  // namespace

HTTPResponse HTTPRequest(std::string_view method, std::string_view url, std::string_view payload,
                         const std::map<std::string, std::string>& headers, bool tlsVerify, std::string_view ca,
                         std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
  Request req{.method = std::string(method),
              .url = std::string(url),
              .payload = std::string(payload),
              .headers = {{"Content-Type", "application/json"}},
              .timeout = timeout,
              .max_body_bytes = max_body_bytes};
  for (const auto& [name, value] : headers) req.headers.emplace_back(CanonicalHeaderKey(name), value);
  // A given CA replaces the system's roots; without one the system's roots serve.
  TlsOptions tls{.verify = tlsVerify, .ca_pem = std::string(ca), .system_roots = ca.empty()};

  auto answer = Do(req, tls);
  if (!answer) return {.status = 400, .body = "", .err = answer.error()};
  if (answer->status >= 200 && answer->status <= 299) {
    if (answer->body_error) return {.status = answer->status, .body = "", .err = answer->body_error};
    return {.status = answer->status, .body = std::move(answer->body), .err = std::nullopt};
  }
  if (answer->body_error) {
    return {.status = answer->status, .body = "", .err = Errorf("code: {}", answer->status)};
  }
  // Formatted before the return below moves the body out of the answer.
  Error err = Errorf("code:{}, msg:{}", answer->status, answer->body);
  return {.status = answer->status, .body = std::move(answer->body), .err = std::move(err)};
}

}  // namespace orvel::sdk::httpwrap
