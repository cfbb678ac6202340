#include "orvel-vrk-agent/internal/requests/requests.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "common/unix_http_client.h"
#include "common/utf8.h"

namespace orvel::agent::requests {

namespace {

using nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr size_t kMaxIdleConnections = 10;

// Made at the first request, which comes after ORVEL_ROOT is settled, and never closed.
const UnixHttpClient& unixSocketClient() {
  static const UnixHttpClient client(RootPath(kSocketPath), kMaxIdleConnections);
  return client;
}

// A number in the "%v" form of a double: the shortest digits that read back as the
// same value, in exponent form below 1e-4 and from 1e+06 on ("404", "0.5", "1e+06",
// "1e-05").
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // "1.2345e+06"
  size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  std::string out = std::signbit(v) ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// A decoded JSON value in the "%v" form the answers' error texts use: objects as
// map[key:value ...] in key order, lists as [a b], texts bare, numbers as float64,
// null as <nil>. Iterative, so that no nesting the checks let through can exhaust the
// stack.
std::string GoValueText(const json& root) {
  struct Frame {
    const json* v;
    json::const_iterator next;
  };
  std::string out;
  auto scalar = [&out](const json& v) {
    if (v.is_string()) {
      out += v.get_ref<const std::string&>();
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? "true" : "false";
    } else if (v.is_number()) {
      out += FloatText(v.get<double>());
    } else {
      out += "<nil>";
    }
  };
  std::vector<Frame> stack;
  auto enter = [&](const json& v) {
    if (v.is_object()) {
      out += "map[";
    } else if (v.is_array()) {
      out += "[";
    } else {
      scalar(v);
      return;
    }
    stack.push_back({&v, v.cbegin()});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.v->cend()) {
      out += "]";
      stack.pop_back();
      continue;
    }
    if (f.next != f.v->cbegin()) out += " ";
    const auto it = f.next++;
    if (f.v->is_object()) {
      out += it.key();
      out += ":";
    }
    enter(*it);  // may move the frames: `f` is not used after this
  }
  return out;
}

// The checks of validateResponseBody on the first `body.size()` bytes of an answer of
// `length` bytes (the rest, beyond the size limit, was not kept); the parsed value when
// they pass.
Result<json> Check(std::string_view body, size_t length) {
  if (length == 0) return Fail(Error::New("empty response body"));
  if (length > kMaxResponseBytes) {
    return Fail(Errorf("response too large: {} bytes (max: {})", length, kMaxResponseBytes));
  }
  if (!IsValidUtf8(body)) return Fail(Error::New("response contains invalid UTF-8 encoding"));
  if (body.find('\0') != std::string_view::npos) return Fail(Error::New("response contains null bytes"));
  if (JsonDeeperThan(body, kMaxJsonDepth)) {
    return Fail(Error::New("invalid JSON syntax: exceeded max depth"));
  }
  auto doc = ParseJson(body);
  if (!doc) return Fail(Wrap(doc.error(), "invalid JSON syntax: {}", doc.error()));
  if (doc->is_object() && !doc->contains("data")) {
    return Fail(Errorf("missing required 'data' field in response, raw data: {}", GoValueText(*doc)));
  }
  return doc;
}

// Control bytes and a bad escape make no URL; everything else reaches the
// transport, which names what it cannot use.
Status CheckURL(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) {
      return Fail(Errorf("parse {}: net/url: invalid control character in URL", Quote(url)));
    }
    if (c == '%' && (i + 2 >= url.size() || HexDigitValue(url[i + 1]) < 0 || HexDigitValue(url[i + 2]) < 0)) {
      return Fail(Errorf("parse {}: invalid URL escape {}", Quote(url), Quote(url.substr(i, 3))));
    }
  }
  return {};
}

// Non-finite numbers, which JSON cannot carry, in the order the encoder meets them.
Status CheckEncodable(const nlohmann::ordered_json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return Fail(Errorf("json: unsupported value: {}", FloatText(v.get<double>())));
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto st = CheckEncodable(item); !st) return st;
    }
  }
  return {};
}

// Texts inside a quoted header parameter: backslash and quote escaped.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// 30 random bytes in hexadecimal.
std::string RandomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Result<RequestOption> WithJSON(const nlohmann::ordered_json& data) {
  if (auto st = CheckEncodable(data); !st) return Fail(Wrap(st.error(), "failed to marshal JSON: {}", st.error()));
  return RequestOption{.Body = JsonMarshal(data), .ContentType = "application/json"};
}

RequestOption WithMultipartAndFields(std::string_view fieldName, std::string_view filename, std::string_view file,
                                     const std::map<std::string, std::string>& fields) {
  const std::string boundary = RandomBoundary();
  std::string body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, EscapeQuotes(fieldName), EscapeQuotes(filename));
  body.append(file);
  for (const auto& [name, value] : fields) {
    body += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary,
                        EscapeQuotes(name));
    body += value;
  }
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return {.Body = std::move(body), .ContentType = "multipart/form-data; boundary=" + boundary};
}

RequestOption WithMultipart(std::string_view fieldName, std::string_view filename, std::string_view file) {
  return WithMultipartAndFields(fieldName, filename, file, {});
}

Status validateResponseBody(std::string_view body) {
  auto doc = Check(body, body.size());
  if (!doc) return Fail(doc.error());
  return {};
}

Status ReadAPIResponse(const nlohmann::json& envelope, AnyData& out) {
  if (envelope.is_null()) return {};
  if (!envelope.is_object()) return Fail(ValueReadError(JsonTypeName(envelope), ValueKind::kObject));
  if (const json* data = FindMember(envelope, "data")) out.Data = *data;
  return {};
}

namespace detail {

Checked Exchange(std::string_view method, std::string_view urlStr, const RequestOption& opt) {
  if (auto st = CheckURL(urlStr); !st) return {.err = Wrap(st.error(), "invalid URL: {}", st.error())};
  const bool token = !method.empty() && std::all_of(method.begin(), method.end(), IsHttpTokenChar);
  if (!token) return {.err = Errorf("net/http: invalid method {}", Quote(method))};

  HttpRequest req{
      .method = std::string(method), .url = std::string(urlStr), .headers = {}, .body = opt.Body, .timeout = kTimeout};
  // The client names the URL's host ("_") as Host itself.
  if (!opt.ContentType.empty()) req.headers.emplace_back("Content-Type", opt.ContentType);

  // The body is kept up to one byte beyond the limit and only counted after that, so a
  // flood costs no memory and its length is still told.
  int status = 0;
  std::string body;
  size_t length = 0;
  req.on_head = [&](const HttpResponse& head) {
    status = head.status;
    body.clear();
    length = 0;
  };
  auto sink = [&](std::string_view chunk) {
    length += chunk.size();
    if (body.size() <= kMaxResponseBytes) body.append(chunk.substr(0, kMaxResponseBytes + 1 - body.size()));
    return true;
  };
  auto sent = unixSocketClient().Stream(req, Context(), sink);
  if (!sent) return {.status = status, .err = sent.error()};
  status = sent->status;

  auto doc = Check(body, length);
  if (!doc) return {.status = status, .err = Wrap(doc.error(), "response validation failed: {}", doc.error())};
  if (status >= 400) return {.status = status, .err = Errorf("HTTP {}: {}", status, body)};
  return {.status = status, .doc = std::move(*doc)};
}

}  // namespace detail

}  // namespace orvel::agent::requests
