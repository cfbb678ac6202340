/*
 * Turns a multipart form body, read in chunks through a callback, into values kept in memory and
 * file parts written to disk. ReadMultipartForm drives a Reader: skip to the first boundary, then
 * for each part settle what follows the boundary, read the header lines and stream the content to
 * a sink, until the closing boundary comes; the rest of the body is then read and dropped. These
 * steps share one buffer and consume it from the front, so each must start exactly where the one
 * before stopped. ParseMediaType splits a header value into type and parameters, and the form
 * reader takes each part's field name and file name from it.
 */
#include "orvel-edge/lib/web/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/fs.h"
#include "common/text_forms.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace orvel::edge::web {

namespace {

// A MIME special that a backslash escapes inside a quoted parameter value.
bool IsMimeSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The result is a view into the caller's text. When no token character leads, it is empty and `s`
// stays as it was, which callers treat as a missing token.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsMimeTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt when neither.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  // Starts at 1 to step over the opening quote. The text "a\"b" yields a"b, and an empty pair of
  // quotes yields an empty string, whereas an empty bare token counts as no value.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // An escape of anything but a special keeps its backslash: browsers send file
    // paths such as "C:\dev\x.txt" unescaped.
    if (c == '\\' && i + 1 < s.size() && IsMimeSpecial(s[i + 1])) {
      out += s[i + 1];
      ++i;
      continue;
    }
    // A quoted value may not run over a line break, and one without its closing quote is refused
    // as well.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

// RFC 2231 extended value: charset'language'percent-encoded (UTF-8 and US-ASCII only).
std::optional<std::string> DecodeExtended(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(b + 1);
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      // Both hex digits must be present: a value ending in "%4" is refused as a whole, not passed
      // on half decoded. "%C3" gives 12 * 16 + 3 = 195, one byte of the output.
      if (i + 2 >= enc.size() || HexDigitValue(enc[i + 1]) < 0 || HexDigitValue(enc[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(HexDigitValue(enc[i + 1]) * 16 + HexDigitValue(enc[i + 2]));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

// The last element of a slash-separated name: the client's directories never reach
// a handler.
std::string BaseName(std::string_view p) {
  // "a/b/" gives "b", a name of slashes alone gives "/", and an empty one gives ".", so the result
  // is not empty.
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// One file part on disk, used in the order Open, Write, Close. It does not delete its file: the
// path goes to the caller's `spooled` list, which is how files left by a failed form can be found.
class SpoolFile {
 public:
  Status Open(const std::string& dir, std::vector<std::string>& spooled) {
    std::string tmpl = dir + "/upload-XXXXXX";
    // mkostemp replaces the X's in `tmpl` with a unique suffix, so the path is known only after
    // the call. O_CLOEXEC keeps the descriptor out of programs the process executes.
    fd_.Reset(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd_.valid()) return Fail(PathError("open", tmpl, errno));
    path_ = tmpl;
    // Recorded as soon as the file exists, before any write can fail, so that an error further on
    // still leaves the path with the caller.
    spooled.push_back(path_);
    return {};
  }
  Status Write(std::string_view data) {
    if (int err = WriteAll(fd_.get(), data); err != 0) return Fail(PathError("write", path_, err));
    size_ += data.size();
    return {};
  }
  Status Close() {
    if (int err = fd_.Close(); err != 0) return Fail(PathError("close", path_, err));
    return {};
  }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  UniqueFd fd_;
  std::string path_;
  uint64_t size_ = 0;
};

constexpr size_t kBodyReadChunk = 64 * 1024;
// Bounds a part's whole header, and also the run of blanks after a boundary and the piece of a bad
// line quoted in an error.
constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
const Error ErrMessageTooLarge = Error::New("multipart: message too large");

// A pull parser over the body. `buf_` holds bytes read but not yet consumed, and `delim_` is the
// line break, two dashes and the boundary. It keeps a reference to the read callback, which must
// outlive it.
class Reader {
 public:
  Reader(const BodyReadFunc& read, std::string_view boundary) : read_(read), delim_("\r\n--") {
    delim_ += boundary;
    // The body's first boundary has no line break before it; with one put in front
    // every boundary looks alike.
    buf_ = "\r\n";
  }

  // Appends up to one chunk, so offsets into `buf_` stay good but views into it may not. A read of
  // 0 bytes marks the end, after which calls succeed without adding anything; loops that wait for
  // more must therefore test `eof_` themselves. A failed read restores the old size.
  Status Fill() {
    if (eof_) return {};
    size_t old = buf_.size();
    buf_.resize(old + kBodyReadChunk);
    Result<size_t> n = read_(buf_.data() + old, kBodyReadChunk);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return {};
  }

  // Ensures `n` bytes are buffered; false at the end of the body.
  Result<bool> Need(size_t n) {
    while (buf_.size() < n && !eof_) {
      if (auto st = Fill(); !st) return Fail(st.error());
    }
    return buf_.size() >= n;
  }

  Status SkipPreamble() {
    while (true) {
      auto found = FindBoundary();
      if (!found) return Fail(found.error());
      if (*found != std::string::npos) {
        buf_.erase(0, *found + delim_.size());
        return {};
      }
      if (eof_) return Fail(Error::New("multipart: NextPart: EOF"));
      // A boundary may be split between two reads. With boundary "b" the delimiter is 5 bytes, so
      // the last 4 are kept: they can be its start, while anything earlier has been ruled out.
      Keep(delim_.size() - 1);
      if (auto st = Fill(); !st) return Fail(st.error());
    }
  }

  // After a boundary: true when it was the closing one.
  Result<bool> AfterBoundary() {
    auto have = Need(2);
    if (!have) return Fail(have.error());
    if (!*have) return Fail(Error::New("multipart: NextPart: EOF"));
    // The two dashes stay in the buffer, since after the closing boundary DrainEpilogue clears it
    // all.
    if (buf_.compare(0, 2, "--") == 0) return true;
    // Blanks may follow a boundary before its line break.
    while (true) {
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (i == buf_.size()) {
        if (i > kMaxPartHeaderBytes) return Fail(ErrMessageTooLarge);
        if (eof_) return Fail(Error::New("multipart: NextPart: EOF"));
        if (auto st = Fill(); !st) return Fail(st.error());
        continue;
      }
      if (buf_.compare(i, 2, "\r\n") == 0) {
        buf_.erase(0, i + 2);
        return false;
      }
      if (buf_[i] == '\n') {
        buf_.erase(0, i + 1);
        return false;
      }
      // A CR as the last byte read may be half of a CRLF, so it is judged only once the next byte
      // or the end of the body is there.
      if (buf_[i] == '\r' && i + 1 == buf_.size() && !eof_) {
        if (auto st = Fill(); !st) return Fail(st.error());
        continue;
      }
      // The message quotes the whole line (up to a bound), not what the reads so far
      // happened to bring.
      while (buf_.find('\n') == std::string::npos && !eof_ && buf_.size() <= kMaxPartHeaderBytes) {
        if (auto st = Fill(); !st) return Fail(st.error());
      }
      std::string line = buf_.substr(0, std::min(buf_.find('\n'), kMaxPartHeaderBytes));
      return Fail(Errorf("multipart: unexpected line in Next(): {}", Quote(line)));
    }
  }

  // The part's header lines up to the empty line.
  Result<Headers> PartHeaders() {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t total = 0;
    while (true) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        if (buf_.size() > kMaxPartHeaderBytes) return Fail(ErrMessageTooLarge);
        if (eof_) return Fail(Error::New("multipart: NextPart: unexpected EOF"));
        if (auto st = Fill(); !st) return Fail(st.error());
      }
      // Counts the lines of this part with their line breaks. The check above covers a line whose
      // end has not arrived; this one covers many short lines adding up.
      total += nl + 1;
      if (total > kMaxPartHeaderBytes) return Fail(ErrMessageTooLarge);
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      std::string_view value = line;
      if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
        // A folded line continues the previous field.
        SkipSpace(value);
        // The continuation loses its leading blanks and is joined by one space: "a: x" followed by
        // "  y" gives "x y". Fields are gathered in a list first because the last one can still
        // grow.
        fields.back().second.append(" ").append(value);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
        return Fail(Errorf("multipart: NextPart: malformed MIME header line: {}", line));
      }
      value.remove_prefix(colon + 1);
      value = TrimBlanks(value);
      fields.emplace_back(line.substr(0, colon), std::string(value));
    }
    Headers headers;
    for (auto& [k, v] : fields) headers.Add(std::move(k), std::move(v));
    return headers;
  }

  // Hands the part's content to `sink` up to the next boundary.
  template <class Sink>
  Status PartBody(Sink&& sink) {
    while (true) {
      auto found = FindBoundary();
      if (!found) return Fail(found.error());
      if (*found != std::string::npos) {
        // The content ends before the delimiter's own CRLF, so that line break is not part of the
        // value or file. The view is valid only during the call, as the erase below moves the
        // buffer.
        if (auto st = sink(std::string_view(buf_).substr(0, *found)); !st) return st;
        buf_.erase(0, *found + delim_.size());
        return {};
      }
      // All but a possible start of a delimiter goes to the sink now, so a large part passes
      // through without being held whole in the buffer.
      size_t keep = delim_.size() - 1;
      if (buf_.size() > keep) {
        size_t n = buf_.size() - keep;
        if (auto st = sink(std::string_view(buf_).substr(0, n)); !st) return st;
        buf_.erase(0, n);
      }
      if (eof_) return Fail(Error::New("unexpected EOF"));
      if (auto st = Fill(); !st) return Fail(st.error());
    }
  }

  // Reads what follows the closing boundary, so the message ends where it should.
  Status DrainEpilogue() {
    buf_.clear();
    while (!eof_) {
      if (auto st = Fill(); !st) return st;
      buf_.clear();
    }
    return {};
  }

 private:
  // Whether the delimiter ending at `after` is a boundary: only when blanks, a line
  // break or "--" follow it ("\r\n--b-x" inside content is content). +1 yes, -1 no,
  // 0 not known before more bytes arrive.
  int MatchAfter(size_t after) const {
    // At the end of the body nothing is undecided: a delimiter ending there counts as a boundary,
    // one followed by a single "-" does not. FindBoundary relies on this to stop reading.
    if (after == buf_.size()) return eof_ ? 1 : 0;
    char c = buf_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      if (after + 1 == buf_.size()) return eof_ ? -1 : 0;
      if (buf_[after + 1] == '-') return 1;
    }
    return -1;
  }

  // The position of the next boundary in the buffer, reading on while undecided; npos
  // when the buffer holds none (it may end with the start of one).
  Result<size_t> FindBoundary() {
    size_t from = 0;
    while (true) {
      size_t pos = buf_.find(delim_, from);
      if (pos == std::string::npos) return pos;
      int verdict = MatchAfter(pos + delim_.size());
      if (verdict > 0) return pos;
      if (verdict < 0) {
        from = pos + 1;
        continue;
      }
      // The next search starts from the same `from`, so it finds this delimiter again, now with
      // more bytes behind it or with the end reached.
      if (auto st = Fill(); !st) return Fail(st.error());
    }
  }

  void Keep(size_t n) {
    if (buf_.size() > n) buf_.erase(0, buf_.size() - n);
  }

  const BodyReadFunc& read_;
  std::string delim_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace

// Returns nullopt for malformed text, an empty one included. The subtype is optional, so
// "form-data" parses as well as "text/plain". Type and parameter names are lower-cased; values
// keep their case.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string_view type = text.substr(0, semi);
  type = TrimBlanks(type);
  {
    std::string_view t = type;
    std::string_view major = ConsumeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  mt.type = AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::map<std::string, std::string> extended;
  while (true) {
    SkipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string name = AsciiLower(ConsumeToken(rest));
    if (name.empty()) return std::nullopt;
    SkipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    std::optional<std::string> value = ConsumeValue(rest);
    if (!value) return std::nullopt;
    if (name.back() == '*') {
      // An extended value that cannot be decoded is dropped without failing the whole text, so a
      // plain parameter of the same name still stands.
      if (auto decoded = DecodeExtended(*value)) extended[name.substr(0, name.size() - 1)] = *decoded;
      continue;
    }
    // A repeated plain parameter makes the text ambiguous and is refused.
    if (mt.params.contains(name)) return std::nullopt;
    mt.params[name] = std::move(*value);
  }
  // Applied after the loop so that the extended form wins whichever came first: with both
  // filename="x.txt" and filename*=utf-8''y.txt the result is "y.txt".
  for (auto& [k, v] : extended) mt.params[k] = v;
  return mt;
}

Result<MultipartForm> ReadMultipartForm(const BodyReadFunc& read, std::string_view boundary,
                                        const MultipartLimits& limits, std::vector<std::string>& spooled) {
  if (boundary.empty() || boundary.size() > 70) return Fail(Error::New("multipart: invalid boundary"));
  Reader r(read, boundary);
  if (auto st = r.SkipPreamble(); !st) return Fail(st.error());
  MultipartForm form;
  uint64_t value_bytes = 0;
  uint64_t values_held = 0;  // granted by limits.hold_values
  uint64_t file_bytes = 0;   // of every file part so far
  size_t parts = 0;
  while (true) {
    auto closing = r.AfterBoundary();
    if (!closing) return Fail(closing.error());
    if (*closing) break;
    auto headers = r.PartHeaders();
    if (!headers) return Fail(headers.error());
    // Parts without a name count too, though their content is dropped.
    if (++parts > limits.max_parts) return Fail(ErrMessageTooLarge);

    std::string name, filename;
    bool has_filename = false;
    if (auto disp = ParseMediaType(headers->Get("Content-Disposition")); disp && disp->type == "form-data") {
      if (auto it = disp->params.find("name"); it != disp->params.end()) name = it->second;
      // An empty filename, which browsers send for a file input left blank, makes the part an
      // ordinary value.
      if (auto it = disp->params.find("filename"); it != disp->params.end() && !it->second.empty()) {
        filename = BaseName(it->second);
        has_filename = true;
      }
    }
    if (name.empty()) {
      // Parts without a form name carry nothing a handler can ask for.
      if (auto st = r.PartBody([](std::string_view) -> Status { return {}; }); !st) return Fail(st.error());
      continue;
    }
    if (!has_filename) {
      std::string value;
      auto st = r.PartBody([&](std::string_view data) -> Status {
        value_bytes += data.size();
        if (value_bytes > limits.max_value_bytes) return Fail(ErrMessageTooLarge);
        if (limits.hold_values && value_bytes > values_held) {
          // `hold_values` gets the new total, not the increase. Doubling from 64 KiB keeps the
          // calls few: the first byte asks for 65536, byte 65537 for 131072. The cap cannot fall
          // below what is needed, since `value_bytes` was checked against it above.
          values_held = std::min(limits.max_value_bytes, std::max({value_bytes, 2 * values_held, uint64_t{64} << 10}));
          if (auto held = limits.hold_values(values_held); !held) return Fail(held.error());
        }
        value.append(data);
        return {};
      });
      if (!st) return Fail(st.error());
      form.values.emplace(std::move(name), std::move(value));
      continue;
    }
    // Looked up before `name` is moved into the result. A field without an entry has no size limit
    // of its own.
    const auto limit = std::find_if(limits.file_parts.begin(), limits.file_parts.end(),
                                    [&](const FilePartLimit& l) { return l.field == name; });
    SpoolFile file;
    if (auto st = file.Open(limits.spool_dir, spooled); !st) return Fail(st.error());
    auto spool = [&](std::string_view data) -> Status {
      // Tested before the write, so the file does not grow past its limit: with a limit of 100 and
      // 80 bytes written, a piece of 21 is refused.
      if (limit != limits.file_parts.end() && file.size() + data.size() > limit->max_bytes) {
        return Fail(Error::Wrapping(limit->message, ErrFilePartTooLarge));
      }
      if (limits.hold_files) {
        // Also a running total, over all file parts so far, and asked for before the bytes reach
        // the disk.
        if (auto held = limits.hold_files(file_bytes + data.size()); !held) return Fail(held.error());
      }
      file_bytes += data.size();
      return file.Write(data);
    };
    if (auto st = r.PartBody(spool); !st) return Fail(st.error());
    if (auto st = file.Close(); !st) return Fail(st.error());
    UploadedFile up;
    up.field = std::move(name);
    up.filename = std::move(filename);
    up.path = file.path();
    up.size = file.size();
    up.headers = std::move(*headers);
    form.files.push_back(std::move(up));
  }
  if (auto st = r.DrainEpilogue(); !st) return Fail(st.error());
  return form;
}

}  // namespace orvel::edge::web
