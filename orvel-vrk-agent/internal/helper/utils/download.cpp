#include "orvel-vrk-agent/internal/helper/utils/download.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/fs.h"
#include "common/path.h"
#include "common/tar/archive.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::utils {
namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinks = 40;
// Unread body bytes at which the transfer pauses until the reader catches up.
constexpr size_t kHighWater = 256 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr int kMaxRedirects = 10;

// The parts of a request address that the downloads use.
struct Address {
  std::string scheme;  // lower case
  std::string path;    // percent-decoded; without query and fragment
};

// Reads `raw` as a request address: an absolute address with a scheme, or an absolute
// path (which has no scheme).
Result<Address> ParseRequestAddress(std::string_view raw) {
  const std::string quoted = Quote(raw);
  if (raw.empty()) return Fail(Errorf("parse {}: empty url", quoted));
  for (unsigned char ch : raw) {
    if (ch < 0x20 || ch == 0x7f) return Fail(Errorf("parse {}: net/url: invalid control character in URL", quoted));
  }
  Address a;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse {}: missing protocol scheme", quoted));
      a.scheme = std::string(raw.substr(0, i));
      std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (a.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    return Fail(Errorf("parse {}: invalid URI for request", quoted));
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view host = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    if (size_t bad = host.find_first_of(" \"<>\\^`{|}"); bad != std::string_view::npos) {
      return Fail(Errorf("parse {}: invalid character {} in host name", quoted, Quote(host.substr(bad, 1))));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!rest.starts_with("/")) {
    rest = {};  // an opaque address ("mailto:x") has no path
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      a.path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      return Fail(Errorf("parse {}: invalid URL escape {}", quoted, Quote(rest.substr(i, 3))));
    }
    a.path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return a;
}

// The files run as root: plain "http" lets anyone on the path replace them, so it is
// taken only where the agent's settings allow it.
Result<Address> CheckedAddress(std::string_view urlStr, bool allow_http) {
  auto a = ParseRequestAddress(urlStr);
  if (!a) return Fail(Wrap(a.error(), "failed to parse URL: {}", a.error()));
  if (a->scheme != "https" && (a->scheme != "http" || !allow_http)) {
    return Fail(Errorf("unsupported URL scheme: {}", a->scheme));
  }
  return a;
}

// The last element of an address's path ("" for none).
std::string LastElement(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const size_t slash = path.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

std::string Join(std::string_view dir, std::string_view name) { return CleanPath(fmt::format("{}/{}", dir, name)); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The target directory as an absolute path with its own links resolved when it exists.
Result<std::string> AbsoluteDir(const std::string& dir) {
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    std::string out(real);
    ::free(real);
    return out;
  }
  if (!dir.empty() && dir.front() == '/') return CleanPath(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Errorf("getwd: {}", ErrnoText(errno)));
  return Join(cwd, dir);
}

// The absolute path that the relative, cleaned `rel` names below `root`, with every
// symbolic link on the way resolved (elements that do not exist are taken as written).
Result<std::string> Resolve(const std::string& root, const std::string& rel) {
  std::vector<std::string> todo;  // elements still to walk, the next one last
  auto push = [&todo](std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (end > start) parts.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(rel);
  std::string cur = root;
  int links = 0;
  while (!todo.empty()) {
    const std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      cur = ParentOf(cur);
      continue;
    }
    std::string next = cur;
    if (next != "/") next += '/';
    next += elem;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(PathError("lstat", next, ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Fail(PathError("readlink", next, errno));
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') cur.assign(1, '/');
      push(target);
      continue;
    }
    cur = std::move(next);
  }
  return cur;
}

bool Below(const std::string& path, const std::string& root) {
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && (root == "/" || path[root.size()] == '/'));
}

// The part of validateExtractPath that looks at the name alone.
Status CheckEntryName(std::string_view filePath) {
  const std::string cleaned = CleanPath(filePath);
  if (cleaned.find("..") != std::string::npos) {
    return Fail(Errorf("path contains directory traversal: {}", filePath));
  }
  if (cleaned.front() == '/') return Fail(Errorf("absolute paths not allowed: {}", filePath));
  // No file can have a longer name; walking one would only cost time.
  if (cleaned.size() >= PATH_MAX) {
    return Fail(Errorf("failed to get absolute path of file: lstat {}: {}", cleaned.substr(0, 64) + "...",
                       ErrnoText(ENAMETOOLONG)));
  }
  return {};
}

// validateExtractPath, giving the entry's resolved absolute path.
Result<std::string> ResolveEntry(std::string_view filePath, const std::string& extractDir) {
  if (Status st = CheckEntryName(filePath); !st) return Fail(st.error());
  const std::string cleaned = CleanPath(filePath);
  auto root = AbsoluteDir(extractDir);
  if (!root) return Fail(Wrap(root.error(), "failed to get absolute path of extract directory: {}", root.error()));
  auto resolved = Resolve(*root, cleaned);
  if (!resolved) return Fail(Wrap(resolved.error(), "failed to get absolute path of file: {}", resolved.error()));
  if (!Below(*resolved, *root)) return Fail(Errorf("path escapes extract directory: {}", filePath));
  return resolved;
}

// Writes all of `data` to `fd`.
Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// `url` with the password of its user information shown as "***": transfer errors
// reach the agent's log.
std::string Redacted(std::string_view url) {
  const size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  const size_t end = std::min(url.find_first_of("/?#", start + 2), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start + 2);
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}:***{}", url.substr(0, colon), url.substr(at));
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body of one GET, read by pulling: Open returns once the final answer's header has
// arrived (redirects followed), Read then hands out the body as it arrives. One thread.
class HttpBody {
 public:
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  ~HttpBody() {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // A transfer failure before the final header reads as the client words it:
  // Get "<url>": <cause>. Redirects (301, 302, 303, 307 and 308 with a Location) are
  // followed here, up to kMaxRedirects in a row; any other answer is the final one.
  [[nodiscard]] static Result<std::unique_ptr<HttpBody>> Open(const std::string& url, const DownloadOptions& opts) {
    GlobalInit();
    std::unique_ptr<HttpBody> b(new HttpBody(url, opts));
    if (b->easy_ == nullptr || b->multi_ == nullptr) return Fail(b->Failure("out of memory"));
    if (auto st = b->Configure(); !st) return Fail(st.error());
    for (int redirects = 0;; ++redirects) {
      if (auto st = b->Start(); !st) return Fail(st.error());
      while (!b->final_ && !b->done_) {
        if (auto st = b->Pump(); !st) return Fail(st.error());
      }
      if (!b->final_) return Fail(b->TransferError());
      const char* next = nullptr;
      if (!b->Redirected() || curl_easy_getinfo(b->easy_, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
          next == nullptr) {
        return b;
      }
      // A redirect's own body means nothing: read it to its end, then ask again.
      std::string location(next);
      while (!b->done_) {
        b->pos_ = b->buf_.size();
        if (auto st = b->Pump(); !st) return Fail(st.error());
      }
      if (b->result_ != CURLE_OK) return Fail(b->TransferError());
      if (redirects == kMaxRedirects) return Fail(b->Failure(fmt::format("stopped after {} redirects", kMaxRedirects)));
      b->url_ = std::move(location);
      // A redirect may not lead where the first address could not.
      if (auto a = CheckedAddress(b->url_, opts.allow_http); !a) return Fail(b->Failure(a.error().message()));
    }
  }

  int status() const { return status_; }
  // The status line after the protocol: "404 Not Found".
  const std::string& status_text() const { return status_text_; }
  const std::string& content_type() const { return content_type_; }

  // Up to `n` bytes of the body; 0 at its end.
  [[nodiscard]] Result<size_t> Read(char* out, size_t n) {
    while (Unread() == 0 && !done_) {
      if (auto st = Pump(); !st) return Fail(st.error());
    }
    if (Unread() == 0) {
      if (result_ != CURLE_OK) return Fail(TransferError());
      return 0;
    }
    const size_t take = std::min(n, Unread());
    std::copy_n(buf_.data() + pos_, take, out);
    pos_ += take;
    return take;
  }

 private:
  HttpBody(std::string url, const DownloadOptions& opts)
      : url_(std::move(url)), opts_(opts), easy_(curl_easy_init()), multi_(curl_multi_init()) {}

  Status Configure() {
    const long connect_ms = static_cast<long>(opts_.connect_timeout.count());
    const long total_ms = static_cast<long>(opts_.total_timeout.count());
    const long stall_s = std::max(1L, static_cast<long>(opts_.stall_timeout.count()));
    bool ok =
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, opts_.allow_http ? "http,https" : "https") == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_bytes)) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpBody::OnHeader) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpBody::OnBody) == CURLE_OK &&
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (ok && !opts_.extra_ca_file.empty()) {
      ok = curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &HttpBody::OnSslContext) == CURLE_OK &&
           curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    }
    if (!ok) return Fail(Failure("the HTTP client lacks a required feature"));
    return {};
  }

  // Sends the request for url_ afresh (the first one, or the next after a redirect).
  Status Start() {
    if (started_) curl_multi_remove_handle(multi_, easy_);
    started_ = true;
    status_ = 0;
    status_text_.clear();
    content_type_.clear();
    location_ = final_ = done_ = paused_ = too_large_ = false;
    result_ = CURLE_OK;
    received_ = 0;
    buf_.clear();
    pos_ = 0;
    errbuf_[0] = '\0';
    if (curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()) != CURLE_OK ||
        curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return Fail(Failure("out of memory"));
    }
    return {};
  }

  bool Redirected() const {
    return location_ && (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308);
  }

  // Lets the transfer move on: waits for the socket when curl has nothing to do yet.
  Status Pump() {
    if (paused_ && Unread() == 0) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    const size_t had = buf_.size();
    const bool was_final = final_;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Fail(Failure(curl_multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) result_ = m->data.result;
      }
      done_ = true;
      return {};
    }
    // Wait only when this round brought nothing: no body bytes, no final header.
    if (buf_.size() != had || final_ != was_final || paused_) return {};
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return Fail(Failure(curl_multi_strerror(mc)));
    }
    return {};
  }

  size_t Unread() const { return buf_.size() - pos_; }

  Error Failure(std::string_view cause) const { return Errorf("Get {}: {}", Quote(Redacted(url_)), cause); }

  Error TransferError() const {
    if (too_large_ || result_ == CURLE_FILESIZE_EXCEEDED) {
      return Failure(fmt::format("body larger than {} bytes", opts_.max_bytes));
    }
    if (result_ == CURLE_OK) return Failure("unexpected EOF");
    return Failure(errbuf_[0] != '\0' ? std::string_view(errbuf_) : curl_easy_strerror(result_));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* b = static_cast<HttpBody*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const size_t text = line.find_first_not_of(' ', std::min(line.find(' '), line.size()));
      b->status_text_ = text == std::string_view::npos ? "" : std::string(line.substr(text));
      // curl has checked the three digits of the code.
      b->status_ = 0;
      for (size_t i = 0;
           i < 3 && i < b->status_text_.size() && std::isdigit(static_cast<unsigned char>(b->status_text_[i])); ++i) {
        b->status_ = b->status_ * 10 + (b->status_text_[i] - '0');
      }
      b->content_type_.clear();
      b->location_ = false;
    } else if (line.empty()) {
      // The end of one answer's header; a 1xx answer is followed by the real one.
      if (b->status_ >= 200) b->final_ = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string_view value = line.substr(colon + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      if (name == "content-type") b->content_type_ = std::string(value);
      if (name == "location") b->location_ = true;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* b = static_cast<HttpBody*>(self);
    const size_t len = size * n;
    if (b->Unread() >= kHighWater) {
      b->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    b->received_ += static_cast<int64_t>(len);
    if (b->received_ > b->opts_.max_bytes) {
      b->too_large_ = true;
      return 0;  // ends the transfer with a write error
    }
    if (b->pos_ == b->buf_.size()) {
      b->buf_.clear();
      b->pos_ = 0;
    }
    b->buf_.append(data, len);
    return len;
  }

  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self) {
    auto* b = static_cast<HttpBody*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, b->opts_.extra_ca_file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }

  std::string url_;
  DownloadOptions opts_;
  CURL* easy_;
  CURLM* multi_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  int status_ = 0;
  std::string status_text_;
  std::string content_type_;
  bool location_ = false;
  bool final_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool too_large_ = false;
  bool started_ = false;
  CURLcode result_ = CURLE_OK;
  int64_t received_ = 0;
  std::string buf_;
  size_t pos_ = 0;
};

Result<std::unique_ptr<HttpBody>> Get(const std::string& url, const DownloadOptions& opts) {
  auto body = HttpBody::Open(url, opts);
  if (!body) return Fail(Wrap(body.error(), "failed to download file: {}", body.error()));
  if ((*body)->status() != 200) return Fail(Errorf("bad status: {}", (*body)->status_text()));
  return body;
}

// The extraction's failures in the downloads' own words.
Error DownloadUntarError(tar::UntarStep step, std::string_view name, const std::string& path, const Error& cause,
                         int64_t limit) {
  using tar::UntarStep;
  switch (step) {
    case UntarStep::kOpen: return Wrap(cause, "failed to read tar header: {}", cause);
    case UntarStep::kGzip: return Wrap(cause, "failed to create gzip reader: {}", cause);
    case UntarStep::kName: return Wrap(cause, "invalid file path in archive: {}", cause);
    case UntarStep::kOutside:
      if (cause.Is(tar::ErrArchiveRefused)) {
        return Errorf("invalid file path in archive: path escapes extract directory: {}", name);
      }
      return Wrap(cause, "invalid file path in archive: failed to get absolute path of file: {}", cause);
    case UntarStep::kParent: return Wrap(cause, "failed to create parent directory for {}: {}", path, cause);
    case UntarStep::kLinkParent:
      return Wrap(cause, "failed to create parent directory for symlink {}: {}", path, cause);
    case UntarStep::kDir: return Wrap(cause, "failed to create directory {}: {}", path, cause);
    case UntarStep::kFile: return Wrap(cause, "failed to create file {}: {}", path, cause);
    case UntarStep::kWrite: return Wrap(cause, "failed to write file {}: {}", path, cause);
    case UntarStep::kTooLarge: {
      const Error too_large = Errorf("archive content larger than {} bytes", limit);
      return Wrap(too_large, "failed to write file {}: {}", path, too_large);
    }
    case UntarStep::kSymlink: return Wrap(cause, "failed to create symlink {}: {}", path, cause);
  }
  return cause;
}

}  // namespace

Status validateExtractPath(std::string_view filePath, const std::string& extractDir) {
  auto r = ResolveEntry(filePath, extractDir);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> DownloadFile(std::string_view urlStr, const std::string& directory, const DownloadOptions& opts) {
  auto address = CheckedAddress(urlStr, opts.allow_http);
  if (!address) return Fail(address.error());
  std::string name = LastElement(address->path);
  // ".." would name the directory's parent: a file is only ever stored inside.
  if (name.empty() || name == "." || name == "..") name = "downloaded_file";
  const std::string path = Join(directory, name);

  auto body = Get(std::string(urlStr), opts);
  if (!body) return Fail(body.error());

  UniqueFd fd;
  if (path.find('\0') == std::string::npos) {
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  } else {
    errno = EINVAL;
  }
  if (!fd.valid()) {
    const Error e = PathError("open", path, errno);
    return Fail(Wrap(e, "failed to create file: {}", e));
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    const Error e = PathError("chmod", path, errno);
    return Fail(Wrap(e, "failed to set file permissions: {}", e));
  }
  char buf[kChunk];
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    Status st = n ? WriteAll(fd.get(), buf, *n, path) : Status(Fail(n.error()));
    if (!st) {
      fd.Reset();
      ::unlink(path.c_str());
      return Fail(Wrap(st.error(), "failed to write file: {}", st.error()));
    }
    if (*n == 0) break;
  }
  if (int err = fd.Close(); err != 0) {
    ::unlink(path.c_str());
    const Error e = PathError("close", path, err);
    return Fail(Wrap(e, "failed to write file: {}", e));
  }
  return path;
}

Status DownloadFileUntar(std::string_view urlStr, const std::string& extractDir, const DownloadOptions& opts) {
  auto address = CheckedAddress(urlStr, opts.allow_http);
  if (!address) return Fail(address.error());
  if (auto st = MkdirAll(extractDir, 0700); !st) {
    return Fail(Wrap(st.error(), "failed to create extract directory: {}", st.error()));
  }
  auto body = Get(std::string(urlStr), opts);
  if (!body) return Fail(body.error());

  const std::string last = LastElement(address->path);
  const bool gzip =
      last.ends_with(".tar.gz") || last.ends_with(".tgz") || (*body)->content_type().find("gzip") != std::string::npos;

  // Links are made as written and followed while they stay inside; what this agent
  // never makes (hard links, devices, pipes) is read past.
  const tar::UntarOptions untar{
      .max_size = opts.max_extract_bytes,
      .links = tar::LinkPolicy::kInside,
      .skip_unsupported = true,
      .parent_mode = 0700,
      .entry_dir_modes = true,
      .check_name = CheckEntryName,
      .on_error = [limit = opts.max_extract_bytes](tar::UntarStep step, std::string_view name, const std::string& path,
                                                   const Error& cause) {
        return DownloadUntarError(step, name, path, cause, limit);
      },
  };
  HttpBody& from = **body;
  return tar::Untar([&from](char* buf, size_t n) { return from.Read(buf, n); }, gzip, extractDir, untar);
}

}  // namespace orvel::agent::utils
