#include "orvel-vrk-agent/internal/config/yaml_splice.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel-vrk-agent/internal/config/yaml_text.h"

namespace orvel::agent::config {
namespace {

constexpr size_t kNone = std::string::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The last entry of a mapping or sequence (an undefined node when it is empty).
std::pair<YAML::Node, YAML::Node> LastEntry(const YAML::Node& n) {
  std::pair<YAML::Node, YAML::Node> last;
  if (n.IsMap()) {
    for (const auto& kv : n) last = {kv.first, kv.second};
  } else {
    for (const auto& item : n) last = {YAML::Node(), item};
  }
  return last;
}

bool IsFlow(const YAML::Node& n) { return n.Style() == YAML::EmitterStyle::Flow; }

// `text` with every line after the first indented by `by` spaces.
std::string IndentBlock(const std::string& text, size_t by) {
  const std::string pad(by, ' ');
  std::string out = pad;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

// A node as it is written after "key: " or inside a flow collection.
std::string Inline(const YAML::Node& n) {
  YAML::Node copy = YAML::Clone(n);
  if (copy.IsMap() || copy.IsSequence()) copy.SetStyle(YAML::EmitterStyle::Flow);
  std::string text = EmitYaml(copy);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A non-empty mapping as the lines below its key, at column 0.
std::string Block(const YAML::Node& n) {
  std::string text = EmitYaml(n);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool NonEmptyMap(const YAML::Node& n) { return n.IsMap() && n.size() > 0; }

class Splicer {
 public:
  explicit Splicer(std::string_view text) : t_(text) {}

  // Merges `src` into the mapping `dst` (null: the empty document); false when some part
  // cannot be edited in place.
  bool MergeMap(const YAML::Node& dst, const YAML::Node& src, bool flow) {
    std::vector<std::pair<YAML::Node, YAML::Node>> added;
    for (const auto& kv : src) {
      std::optional<std::pair<YAML::Node, YAML::Node>> found;
      if (dst.IsMap()) {
        for (const auto& have : dst) {
          if (have.first.IsScalar() && kv.first.IsScalar() && have.first.Scalar() == kv.first.Scalar()) {
            found.emplace(have.first, have.second);
            break;
          }
        }
      }
      if (!found) {
        added.emplace_back(kv.first, kv.second);
        continue;
      }
      const auto& [key, value] = *found;
      if (value.IsMap() && kv.second.IsMap()) {
        if (!MergeMap(value, kv.second, flow || IsFlow(value))) return false;
      } else if (!Replace(key, value, kv.second, flow)) {
        return false;
      }
    }
    return added.empty() || Append(dst, added, flow);
  }

  std::string Apply() const {
    std::vector<size_t> order(edits_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // From the end backwards, so that earlier positions stay valid; at one position the
    // edit made first ends up first.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return edits_[a].pos != edits_[b].pos ? edits_[a].pos > edits_[b].pos : a > b;
    });
    std::string out(t_);
    for (size_t i : order) out.replace(edits_[i].pos, edits_[i].len, edits_[i].text);
    return out;
  }

 private:
  struct Edit {
    size_t pos;
    size_t len;
    std::string text;
  };

  static size_t Pos(const YAML::Node& n) { return n.Mark().pos < 0 ? kNone : static_cast<size_t>(n.Mark().pos); }

  // The end of the scalar that starts at `n`'s position; kNone for a form not edited here.
  size_t ScalarEnd(const YAML::Node& n) const {
    const size_t pos = Pos(n);
    if (pos >= t_.size()) return kNone;
    const char c = t_[pos];
    if (c == '"') {
      for (size_t i = pos + 1; i < t_.size(); ++i) {
        if (t_[i] == '\\') {
          ++i;
        } else if (t_[i] == '"') {
          return i + 1;
        }
      }
      return kNone;
    }
    if (c == '\'') {
      for (size_t i = pos + 1; i < t_.size(); ++i) {
        if (t_[i] != '\'') continue;
        if (i + 1 < t_.size() && t_[i + 1] == '\'') {
          ++i;
        } else {
          return i + 1;
        }
      }
      return kNone;
    }
    // A plain scalar on one line reads as its own text; anything else (a block scalar,
    // an anchor, an alias, a tag, a plain scalar folded over lines) is left alone.
    const std::string& s = n.Scalar();
    if (s.empty() || t_.substr(pos, s.size()) != s) return kNone;
    return pos + s.size();
  }

  // Just after the ':' that follows `key`.
  size_t ColonEnd(const YAML::Node& key) const {
    size_t i = ScalarEnd(key);
    if (i == kNone) return kNone;
    while (i < t_.size() && IsBlank(t_[i])) ++i;
    return i < t_.size() && t_[i] == ':' ? i + 1 : kNone;
  }

  // The span of the null value of `key`: the "~" or "null" written after it, or an empty
  // span just after its ':' when nothing is written.
  std::pair<size_t, size_t> NullSpan(const YAML::Node& key, const YAML::Node& value) const {
    const size_t colon = ColonEnd(key);
    if (colon == kNone) return {kNone, kNone};
    size_t i = colon;
    while (i < t_.size() && IsBlank(t_[i])) ++i;
    if (Pos(value) == i) {
      for (std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (t_.substr(i, word.size()) == word) return {i, i + word.size()};
      }
    }
    return {colon, colon};
  }

  // The end of a flow collection: after the bracket that closes the one at `n`'s position.
  size_t FlowEnd(const YAML::Node& n) const {
    size_t depth = 0;
    for (size_t i = Pos(n); i < t_.size(); ++i) {
      const char c = t_[i];
      if (c == '"' || c == '\'') {
        const char q = c;
        for (++i; i < t_.size() && t_[i] != q; ++i) {
          if (q == '"' && t_[i] == '\\') ++i;
        }
      } else if (c == '#' && i > 0 && IsBlank(t_[i - 1])) {
        while (i < t_.size() && t_[i] != '\n') ++i;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return kNone;
        if (--depth == 0) return i + 1;
      }
    }
    return kNone;
  }

  // The end of the text of the entry `key`: `value` (the key alone for an implicit null).
  size_t EntryEnd(const YAML::Node& key, const YAML::Node& value) const {
    if (value.IsNull()) return key.IsDefined() ? NullSpan(key, value).second : kNone;
    return NodeEnd(value);
  }

  size_t NodeEnd(const YAML::Node& n) const {
    if (n.IsScalar()) return ScalarEnd(n);
    if (!n.IsMap() && !n.IsSequence()) return kNone;
    if (Pos(n) == kNone) return kNone;
    if (IsFlow(n)) return FlowEnd(n);
    const auto [key, value] = LastEntry(n);
    return EntryEnd(key, value);
  }

  // Replaces the value of `key` with `next`.
  bool Replace(const YAML::Node& key, const YAML::Node& value, const YAML::Node& next, bool flow) {
    size_t start = Pos(value);
    size_t end = kNone;
    bool afterColon = false;  // the new text starts right after the ':'
    if (value.IsNull()) {
      std::tie(start, end) = NullSpan(key, value);
      afterColon = start == end;
    } else if ((value.IsMap() || value.IsSequence()) && !flow && !IsFlow(value)) {
      // A block collection starts on a later line: replace from the ':' on.
      start = ColonEnd(key);
      end = NodeEnd(value);
      afterColon = true;
    } else {
      end = NodeEnd(value);
    }
    if (start == kNone || end == kNone || end < start) return false;
    std::string text;
    if (!flow && NonEmptyMap(next)) {
      // A mapping goes on the lines below its key, indented by two more.
      start = ColonEnd(key);
      if (start == kNone || end < start) return false;
      text = "\n";
      text += IndentBlock(Block(next), static_cast<size_t>(key.Mark().column) + 2);
    } else {
      text = afterColon ? " " : "";
      text += Inline(next);
    }
    edits_.push_back({start, end - start, std::move(text)});
    return true;
  }

  // Adds the `added` entries at the end of `dst`.
  bool Append(const YAML::Node& dst, const std::vector<std::pair<YAML::Node, YAML::Node>>& added, bool flow) {
    if (!dst.IsMap()) {
      // The empty document: the entries go at the end of the text, after its comments.
      std::string text = !t_.empty() && t_.back() != '\n' ? "\n" : "";
      for (const auto& [k, v] : added) text += Entry(k, v, 0) + "\n";
      edits_.push_back({t_.size(), 0, std::move(text)});
      return true;
    }
    if (flow || IsFlow(dst)) {
      std::string text;
      for (const auto& [k, v] : added) text += (text.empty() ? "" : ", ") + Inline(k) + ": " + Inline(v);
      if (dst.size() == 0) {
        const size_t open = Pos(dst);
        if (open == kNone || open >= t_.size() || t_[open] != '{') return false;
        edits_.push_back({open + 1, 0, std::move(text)});
        return true;
      }
      const auto [key, value] = LastEntry(dst);
      const size_t end = EntryEnd(key, value);
      if (end == kNone) return false;
      edits_.push_back({end, 0, ", " + text});
      return true;
    }
    // A block mapping: one line each after the line where its last entry ends (comments
    // on that line stay with it), at the column of its keys.
    const size_t end = NodeEnd(dst);
    const YAML::Node first = dst.begin()->first;
    if (end == kNone || first.Mark().column < 0) return false;
    const size_t nl = t_.find('\n', end);
    const size_t at = nl == std::string_view::npos ? t_.size() : nl;
    if (at > 0 && t_[at - 1] == '\r') return false;  // CRLF lines: written whole
    std::string text;
    for (const auto& [k, v] : added) text.append("\n").append(Entry(k, v, static_cast<size_t>(first.Mark().column)));
    edits_.push_back({at, 0, std::move(text)});
    return true;
  }

  // One block entry at column `col`, without a line end.
  static std::string Entry(const YAML::Node& key, const YAML::Node& value, size_t col) {
    const std::string head = std::string(col, ' ') + Inline(key) + ":";
    if (NonEmptyMap(value)) return head + "\n" + IndentBlock(Block(value), col + 2);
    return head + " " + Inline(value);
  }

  std::string_view t_;
  std::vector<Edit> edits_;
};

}  // namespace

std::optional<std::string> SpliceMerge(std::string_view text, const YAML::Node& dst, const YAML::Node& src) {
  if (!src.IsMap() || !(dst.IsMap() || dst.IsNull())) return std::nullopt;
  // The parser counts positions after a byte order mark.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text.starts_with(kBom);
  Splicer s(bom ? text.substr(kBom.size()) : text);
  if (!s.MergeMap(dst, src, dst.IsMap() && IsFlow(dst))) return std::nullopt;
  return (bom ? std::string(kBom) : std::string()) + s.Apply();
}

bool SameTree(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && TagOf(a) == TagOf(b);
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (!SameTree(i->first, j->first) || !SameTree(i->second, j->second)) return false;
      }
      return true;
    }
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (!SameTree(*i, *j)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace orvel::agent::config
