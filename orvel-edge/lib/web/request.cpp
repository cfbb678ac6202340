/*
 * Holds what handlers use of an exchange: lookups in headers, query, cookies and form on the
 * request side, and the setters that choose an answer's kind on the response side. Lookups scan in
 * arrival order and the first match wins. The form is read on first demand and its outcome kept
 * until Reset, while the response setters only record what to send, a later one replacing the
 * body, file or producer of an earlier one.
 */
#include "orvel-edge/lib/web/request.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "orvel-edge/lib/web/url.h"

namespace orvel::edge::web {

namespace {

// A byte a cookie value may hold as it is sent.
bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  // Space and comma pass. Request::Cookie refuses a whole value over one bad byte, while SetCookie
  // just drops the byte.
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A host name that a Domain attribute may carry: dot-separated labels of letters,
// digits and inner hyphens, at most 63 bytes each, at least one letter somewhere; an
// optional leading dot. A name with a port is none.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if after a dot makes the first label obey the same rules as the others: "-a.org"
  // fails at its hyphen and "..org" at its second dot.
  char last = '.';
  bool has_letter = false;
  int label = 0;
  for (char c : s) {
    if (IsAsciiAlpha(c)) {
      has_letter = true;
      ++label;
    } else if (IsAsciiDigit(c)) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63 && has_letter;
}

// Four dot-separated decimal numbers of 0..255.
bool IsIPv4Text(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    // At most three digits keep v at 999 or less, so it cannot overflow. An empty piece refuses
    // "1..2.3" and a trailing dot.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (!IsAsciiDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// ---- Headers ----------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // A missing field and an empty one look alike here; Has tells them apart.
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
  // Must come before the move, which would leave no name to delete by. Every field of that name
  // goes, in any case, and the new one lands at the end.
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
    // The pointer leads into the form's own list, so it lasts no longer than the form does. Of
    // several files under one field the first is returned.
    if (f.field == name) return &f;
  }
  return nullptr;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> Request::Query(std::string_view key) const {
  // The query is parsed anew on each call, so the value can be moved out of the temporary result.
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return std::move(v);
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
  for (const auto& [field, header] : headers.All()) {
    if (!EqualFold(field, "Cookie")) continue;
    std::string_view line = TrimSpace(header);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      std::string_view key = TrimSpace(part.substr(0, eq));
      // A part without "=" is all key and counts as a cookie with an empty value.
      if (key.empty() || key != name || !IsHttpToken(key)) continue;
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // The size test keeps a lone quote from being taken for a pair; it then fails the byte
      // check.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool valid = true;
      for (char c : val) valid = valid && ValidCookieValueByte(c);
      // An invalid value does not end the search: a later cookie of the same name may still match.
      // The value is returned as sent, without undoing the escaping that SetCookie applies.
      if (valid) return std::string(val);
    }
  }
  return std::nullopt;
}

void Request::Reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  headers.Clear();
  remote_addr.clear();
  peer_pid = 0;
  version = 11;
  content_length = 0;
  ctx = orvel::Context();
  params_.clear();
  // A large body's buffer is not kept for the next request.
  if (body_.capacity() > 64 * 1024) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  // Both outcomes and the reader go together, or Form would answer the next request with this
  // one's result.
  form_.reset();
  form_error_.reset();
  form_reader_ = nullptr;
  file_part_limits_.clear();
}

void Request::LimitFilePart(std::string field, uint64_t max_bytes, std::string message) {
  file_part_limits_.push_back({std::move(field), max_bytes, std::move(message)});
}

Result<const MultipartForm*> Request::Form() const {
  if (!form_ && !form_error_) {
    if (form_reader_) {
      // The reader is taken out before it runs, so the body is read at most once; later calls get
      // the stored form or the stored error.
      auto reader = std::exchange(form_reader_, nullptr);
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
  // Points into this request, so it is valid only until Reset.
  if (form_) return &*form_;
  return Fail(*form_error_);
}

Result<const UploadedFile*> Request::FormFile(std::string_view field) const {
  auto form = Form();
  // A failed reading is reported as itself; ErrMissingFile means the form was read and lacks the
  // field.
  if (!form) return Fail(form.error());
  const UploadedFile* f = (*form)->File(field);
  if (f == nullptr) return Fail(ErrMissingFile);
  return f;
}

// ---- Responses ----------------------------------------------------------------------

void Response::Json(int status, const nlohmann::ordered_json& body) {
  Data(status, "application/json; charset=utf-8", JsonMarshal(body));
}

// An overload of its own because this type sorts object keys, while ordered_json keeps them as
// inserted.
void Response::Json(int status, const nlohmann::json& body) {
  Data(status, "application/json; charset=utf-8", JsonMarshal(body));
}

void Response::Data(int status, std::string content_type, std::string body) {
  kind_ = Kind::kBody;
  status_ = status;
  content_type_ = std::move(content_type);
  body_ = std::move(body);
  file_.clear();
  length_.reset();
  stream_ = nullptr;
}

void Response::File(int status, std::string content_type, std::string path) {
  kind_ = Kind::kFile;
  status_ = status;
  content_type_ = std::move(content_type);
  body_.clear();
  file_ = std::move(path);
  one_off_file_ = false;
  length_.reset();
  stream_ = nullptr;
}

void Response::OneOffFile(int status, std::string content_type, std::string path) {
  File(status, std::move(content_type), std::move(path));
  // Set after File, which clears the flag.
  one_off_file_ = true;
}

void Response::Stream(int status, std::string content_type, std::function<void(StreamWriter&)> produce) {
  kind_ = Kind::kStream;
  open_ended_ = true;
  status_ = status;
  content_type_ = std::move(content_type);
  body_.clear();
  file_.clear();
  length_.reset();
  stream_ = std::move(produce);
}

void Response::Chunked(int status, std::string content_type, std::function<void(StreamWriter&)> produce) {
  Stream(status, std::move(content_type), std::move(produce));
  // Stream has just marked the answer open-ended, so this has to follow it.
  open_ended_ = false;
}

void Response::Chunked(int status, std::string content_type, uint64_t length,
                       std::function<void(StreamWriter&)> produce) {
  Chunked(status, std::move(content_type), std::move(produce));
  // Set last, since the call above resets the length.
  length_ = length;
}

void Response::SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                         std::string_view domain, bool secure, bool http_only) {
  std::string out;
  // A line break in the name would end the header line early.
  for (char c : name) out += (c == '\n' || c == '\r') ? '-' : c;
  out += '=';
  std::string v;
  for (char c : QueryEscape(value)) {
    if (ValidCookieValueByte(c)) v += c;
  }
  // The quotes are added after the filter, which would have dropped them.
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) {
    out += "; Path=";
    for (char c : path) {
      auto u = static_cast<unsigned char>(c);
      // Without its semicolons a path cannot begin another attribute: "/a;b" is sent as "/ab".
      if (u >= 0x20 && u < 0x7f && c != ';') out += c;
    }
  }
  // A domain that fits neither form is left out silently and the cookie is still set;
  // ".example.org" is sent as "example.org".
  if (!domain.empty() && (IsCookieDomainName(domain) || IsIPv4Text(domain))) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  // Zero writes no Max-Age at all, while a negative age writes 0, which tells the browser to drop
  // the cookie.
  if (max_age > 0) {
    out += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  // Added rather than set, so that several cookies can go out, each in its own field.
  headers.Add("Set-Cookie", std::move(out));
}

}  // namespace orvel::edge::web
