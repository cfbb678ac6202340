#include "orvel-edge/internal/server/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/root.h"
#include "common/strings.h"

namespace orvel::edge::server {

namespace {

// A header name in canonical form: the first letter and each letter after a hyphen
// upper case, the rest lower case ("x-auth-uid" becomes "X-Auth-Uid"); a name with a
// byte that no field name may hold stays as it is.
std::string CanonicalKey(std::string_view k) {
  for (char c : k) {
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return std::string(k);
    }
  }
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string OneLine(std::string_view v) {
  std::string out;
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

std::string CurrentExceptionTypeName() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return fmt::format("exception of type {}", status == 0 && name ? name.get() : t->name());
}

// The stack of the calling thread. The throwing frames are gone by the time the
// exception is caught, so this shows the chain down to the recovery stage.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

void WritePanicDump(const web::Request& req, std::string_view failure) {
  std::string dump = fmt::format("panic recovered:\n\n{}{}\n\n{}{}", DumpRequest(req), failure, StackTrace(), "\x1b[0m");
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  std::fflush(stdout);
}

void InternalError(web::Response& res) {
  nlohmann::ordered_json body;
  body["message"] = "internal error";
  res.Json(500, body);
}

}  // namespace

void WriteError(web::Response& res, int status, int code, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = WithoutRoot(message);
  res.Json(status, body);
}

std::string WithoutRoot(std::string_view message) {
  std::string text(message);
  const std::string root = RootDir();
  if (root.empty()) return text;
  // Only a whole first element: "/tmp/root/etc" becomes "/etc", "/tmp/rootless" stays.
  const std::string below = root + "/";
  for (size_t at = 0; (at = text.find(below, at)) != std::string::npos; ++at) text.erase(at, root.size());
  return text;
}

void WriteError(web::Response& res, const HttpError& e) { WriteError(res, e.Status(), e.Code(), e.Error()); }

std::string DumpRequest(const web::Request& req) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", req.method.empty() ? "GET" : req.method,
                                web::RedactQueryToken(req.target),
                                req.version / 10, req.version % 10);
  std::string host = req.Header("Host");
  if (!host.empty()) out += fmt::format("Host: {}\r\n", OneLine(host));
  if (req.content_length < 0) out += "Transfer-Encoding: chunked\r\n";
  std::map<std::string, std::vector<std::string>> fields;  // sorted by canonical name
  for (const auto& [k, v] : req.headers.All()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Trailer")) continue;
    fields[CanonicalKey(k)].push_back(v);
  }
  for (const auto& [k, values] : fields) {
    bool secret = EqualFold(k, "Authorization") || EqualFold(k, "Cookie");
    // The gate's subrequest carries the client's URI, and a one-time token in it.
    bool uri = EqualFold(k, "X-Original-URI");
    for (const auto& v : values) {
      out += fmt::format("{}: {}\r\n", k, secret ? "*" : OneLine(uri ? web::RedactQueryToken(v) : v));
    }
  }
  out += "\r\n";
  return out;
}

void Recovery(web::Context& c) {
  try {
    c.Next();
    return;
  } catch (const HttpError& e) {
    WriteError(c.res, e);
  } catch (const std::string& text) {
    WriteError(c.res, 417, 500, text);
  } catch (const char* text) {
    WriteError(c.res, 417, 500, text != nullptr ? text : "");
  } catch (const std::exception& e) {
    WritePanicDump(c.req, e.what());
    InternalError(c.res);
  } catch (const Error& e) {
    WritePanicDump(c.req, e.message());
    InternalError(c.res);
  } catch (...) {
    WritePanicDump(c.req, CurrentExceptionTypeName());
    InternalError(c.res);
  }
  c.Abort();
}

}  // namespace orvel::edge::server
