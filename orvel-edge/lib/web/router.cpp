#include "orvel-edge/lib/web/router.h"

#include <cctype>
#include <ctime>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/strings.h"

namespace orvel::edge::web {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// Go's path.Clean.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// gin's joinPaths: the cleaned join that keeps a trailing slash of the relative path.
std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined = CleanPath(std::string(absolute) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t j = rest.find('/');
    if (j == std::string_view::npos) {
      segs.push_back(rest);
      break;
    }
    segs.push_back(rest.substr(0, j));
    rest.remove_prefix(j + 1);
  }
  return segs;
}

// Go's EscapedPath for a path without a raw form.
std::string EscapePath(std::string_view p) {
  static constexpr std::string_view kKeep = "-_.~/$&+,:;=@";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Go's isCookieDomainName.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  char last = '.';
  bool ok = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partlen > 63) return false;
  return ok;
}

bool IsIPv4Text(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  return parts == 4;
}

}  // namespace

// ---- Headers ----------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Forms and requests -------------------------------------------------------------

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

const UploadedFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& header : headers.Values("Cookie")) {
    std::string_view line = TrimSpace(header);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = TrimSpace(part.substr(0, eq));
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (key.empty() || key != name) continue;
      bool valid_name = true;
      for (unsigned char c : key) valid_name = valid_name && IsTokenChar(c);
      if (!valid_name) continue;
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool valid = true;
      for (unsigned char c : val) valid = valid && ValidCookieValueByte(c);
      if (!valid) continue;
      return std::string(val);
    }
  }
  return std::nullopt;
}

Result<const MultipartForm*> Request::Form() const {
  if (!form_ && !form_error_) {
    if (form_reader_) {
      auto reader = std::move(form_reader_);
      form_reader_ = nullptr;
      Result<MultipartForm> r = reader();
      if (r) {
        form_ = std::move(*r);
      } else {
        form_error_ = r.error();
      }
    } else {
      form_error_ = ErrNotMultipart;
    }
  }
  if (form_) return &*form_;
  return Fail(*form_error_);
}

Result<const UploadedFile*> Request::FormFile(std::string_view field) const {
  auto form = Form();
  if (!form) return Fail(form.error());
  const UploadedFile* f = (*form)->File(field);
  if (f == nullptr) return Fail(ErrMissingFile);
  return f;
}

// ---- Responses ----------------------------------------------------------------------

void Response::Json(int status, const nlohmann::ordered_json& body) {
  Data(status, "application/json; charset=utf-8", JsonMarshal(body));
}

void Response::Json(int status, const nlohmann::json& body) {
  Data(status, "application/json; charset=utf-8", JsonMarshal(body));
}

void Response::Data(int status, std::string content_type, std::string body) {
  kind_ = Kind::kBody;
  status_ = status;
  content_type_ = std::move(content_type);
  body_ = std::move(body);
  file_.clear();
  stream_ = nullptr;
}

void Response::File(int status, std::string content_type, std::string path) {
  kind_ = Kind::kFile;
  status_ = status;
  content_type_ = std::move(content_type);
  body_.clear();
  file_ = std::move(path);
  stream_ = nullptr;
}

void Response::Stream(int status, std::string content_type, std::function<void(StreamWriter&)> produce) {
  kind_ = Kind::kStream;
  status_ = status;
  content_type_ = std::move(content_type);
  body_.clear();
  file_.clear();
  stream_ = std::move(produce);
}

void Response::SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                         std::string_view domain, bool secure, bool http_only) {
  std::string out;
  for (char c : name) out += (c == '\n' || c == '\r') ? '-' : c;
  out += '=';
  std::string v;
  for (unsigned char c : QueryEscape(value)) {
    if (ValidCookieValueByte(c)) v += static_cast<char>(c);
  }
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) {
    out += "; Path=";
    for (unsigned char c : path) {
      if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
    }
  }
  if (!domain.empty() && (IsCookieDomainName(domain) || IsIPv4Text(domain))) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (max_age > 0) {
    out += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  headers.Add("Set-Cookie", std::move(out));
}

// ---- Context ------------------------------------------------------------------------

void Context::Next() {
  while (index_ < chain_->size()) {
    size_t i = index_++;
    (*chain_)[i](*this);
  }
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// ---- Groups and routes --------------------------------------------------------------

RouterGroup::RouterGroup(Router* router, std::string base, std::shared_ptr<Node> node)
    : router_(router), base_(std::move(base)), node_(std::move(node)) {}

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middleware) {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->middleware = std::move(middleware);
  return RouterGroup(router_, JoinPaths(base_, relative_path), std::move(node));
}

void RouterGroup::Use(HandlerFunc middleware) {
  std::lock_guard lock(router_->mu_);
  node_->middleware.push_back(std::move(middleware));
  if (node_ == router_->node_) router_->RebuildNoRoute();
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) {
  std::string path = JoinPaths(base_, relative_path);
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument(fmt::format("path must begin with '/': {}", path));
  }
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  std::lock_guard lock(router_->mu_);
  std::vector<const Node*> nodes;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) nodes.push_back(n);
  HandlersChain chain;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    chain.insert(chain.end(), (*it)->middleware.begin(), (*it)->middleware.end());
  }
  chain.insert(chain.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  router_->AddRoute(std::string(method), path, std::move(chain));
}

struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> statics;
  std::unique_ptr<RouteNode> param;
  std::string param_name;
  std::shared_ptr<const HandlersChain> catch_all;
  std::string catch_all_name;
  std::shared_ptr<const HandlersChain> handlers;
};

struct Router::Tree {
  std::map<std::string, RouteNode, std::less<>> methods;

  using Params = std::vector<std::pair<std::string, std::string>>;

  static bool Match(const RouteNode& n, std::span<const std::string_view> segs, size_t i, Params& params,
                    std::shared_ptr<const HandlersChain>& out) {
    if (i == segs.size()) {
      if (!n.handlers) return false;
      out = n.handlers;
      return true;
    }
    std::string_view s = segs[i];
    if (auto it = n.statics.find(s); it != n.statics.end()) {
      if (Match(*it->second, segs, i + 1, params, out)) return true;
    }
    if (n.param && !s.empty()) {
      params.emplace_back(n.param_name, std::string(s));
      if (Match(*n.param, segs, i + 1, params, out)) return true;
      params.pop_back();
    }
    if (n.catch_all) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        rest += '/';
        rest += segs[k];
      }
      params.emplace_back(n.catch_all_name, std::move(rest));
      out = n.catch_all;
      return true;
    }
    return false;
  }

  std::shared_ptr<const HandlersChain> Lookup(std::string_view method, std::string_view path, Params& params) const {
    auto it = methods.find(method);
    if (it == methods.end() || path.empty() || path.front() != '/') return nullptr;
    std::vector<std::string_view> segs = SplitPath(path);
    std::shared_ptr<const HandlersChain> out;
    params.clear();
    if (!Match(it->second, segs, 0, params, out)) {
      params.clear();
      return nullptr;
    }
    return out;
  }
};

Router::Router() : RouterGroup(this, "/", std::make_shared<Node>()), tree_(std::make_unique<Tree>()) {
  std::lock_guard lock(mu_);
  RebuildNoRoute();
}

Router::~Router() = default;

void Router::AddRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  RouteNode* n = &tree_->methods[method];
  std::vector<std::string_view> segs = SplitPath(path);
  auto shared = std::make_shared<const HandlersChain>(std::move(chain));
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) {
        throw std::invalid_argument(fmt::format("catch-all routes are only allowed at the end of the path in path '{}'", path));
      }
      std::string name(s.substr(1));
      if (name.empty()) throw std::invalid_argument(fmt::format("wildcards must be named in path '{}'", path));
      if (n->catch_all) {
        throw std::invalid_argument(fmt::format("handlers are already registered for path '{}'", path));
      }
      n->catch_all = shared;
      n->catch_all_name = std::move(name);
      return;
    }
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (name.empty()) throw std::invalid_argument(fmt::format("wildcards must be named in path '{}'", path));
      if (!n->param) {
        n->param = std::make_unique<RouteNode>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::invalid_argument(fmt::format("'{}' in new path '{}' conflicts with existing wildcard ':{}'", s,
                                                path, n->param_name));
      }
      n = n->param.get();
      continue;
    }
    auto it = n->statics.find(s);
    if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<RouteNode>()).first;
    n = it->second.get();
  }
  if (n->handlers) throw std::invalid_argument(fmt::format("handlers are already registered for path '{}'", path));
  n->handlers = shared;
}

void Router::NoRoute(HandlersChain handlers) {
  std::lock_guard lock(mu_);
  no_route_ = std::move(handlers);
  RebuildNoRoute();
}

void Router::RebuildNoRoute() {
  HandlersChain chain = node_->middleware;
  chain.insert(chain.end(), no_route_.begin(), no_route_.end());
  all_no_route_ = std::make_shared<const HandlersChain>(std::move(chain));
}

void Router::Serve(Request& req, Response& res) const {
  std::shared_ptr<const HandlersChain> chain;
  Tree::Params params;
  std::optional<std::string> redirect;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    chain = tree_->Lookup(req.method, req.path, params);
    if (!chain && req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
      std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
      Tree::Params ignored;
      if (tree_->Lookup(req.method, alt, ignored)) redirect = std::move(alt);
    }
    found = chain != nullptr;
    if (!chain && !redirect) chain = all_no_route_;
  }
  if (redirect) {
    std::string location = EscapePath(*redirect);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.headers.Set("Location", location);
    if (req.method == "GET") {
      res.Data(301, "text/html; charset=utf-8",
               fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
    } else {
      res.Data(307, "", "");
    }
    return;
  }
  req.params = std::move(params);
  Context c(req, res, chain.get());
  c.Next();
  if (!found && !res.Written()) res.Data(404, "text/plain", "404 page not found");
}

// ---- Text helpers -------------------------------------------------------------------

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string RedactQueryToken(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  const size_t hash = uri.find('#', q);
  std::string_view query = uri.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(uri.substr(0, q + 1));
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (key && *key == "token") {
      out += pair.substr(0, eq);
      out += "=*";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (hash != std::string_view::npos) out += uri.substr(hash);
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace orvel::edge::web
