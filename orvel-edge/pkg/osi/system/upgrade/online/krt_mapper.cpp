/*
 * Turns the text of the package tools and of the apt source files into records, and the records
 * into JSON. Text is cut into lines, and each line is read by an anchored expression, by its TABs
 * or by its field name; lines that do not fit are skipped without an error, so an empty result can
 * also mean that nothing was recognised. Upgradable packages are filled in two steps:
 * ParseUpgradableList sets the name, versions and architecture, then ApplyPackageInfo adds size
 * and description from a second tool's output. The expressions are built on first use and then
 * shared, which is sound because matching does not change them.
 */
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_mapper.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::online {
namespace {

const edgef::Logger kLog("upgrade");

// One expression with its named groups. Texts are read byte by byte (Latin-1): "\S" is
// any byte but the five blanks, as it is for the tools' UTF-8 output read rune by rune.
class LineExpression {
 public:
  explicit LineExpression(const char* pattern) : re_(pattern, Options()) {
    if (!re_.ok()) std::abort();  // a fixed pattern: a programming error
    // One more than the pattern's groups, because slot 0 holds the whole match and the named
    // groups are found by their index from 1 up.
    groups_ = re_.NumberOfCapturingGroups() + 1;
  }

  // The named groups of a match that begins at the start of `line`; nullopt without
  // one. A group that took no part reads "".
  std::optional<std::map<std::string, std::string>> Match(std::string_view line) const {
    std::vector<re2::StringPiece> sub(static_cast<size_t>(groups_));
    // Only the start is anchored, so text after the matched part is allowed.
    if (!re_.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, sub.data(),
                   groups_)) {
      return std::nullopt;
    }
    std::map<std::string, std::string> out;
    for (const auto& [name, index] : re_.NamedCapturingGroups()) {
      const re2::StringPiece& s = sub[static_cast<size_t>(index)];
      // A group that took no part, such as the options of a source line without brackets, has a
      // null pointer. The others point into the line and are copied, so the map may outlive it.
      out[name] = s.data() == nullptr ? std::string() : std::string(s.data(), s.size());
    }
    return out;
  }

 private:
  static RE2::Options Options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 re_;
  int groups_ = 0;
};

const LineExpression& DryRunLine() {
  // From "Inst curl [1.0] (1.1 Debian [amd64])" this takes name "curl", old_version "1.0" and
  // version "1.1".
  static const LineExpression re(R"(^Inst (?P<name>\S+) \[(?P<old_version>\S+)] \((?P<version>\S+).*\))");
  return re;
}
const LineExpression& UpgradableLine() {
  // From "curl/stable 1.1 amd64 [upgradable from: 1.0]" this takes "curl", "1.1", "amd64" and
  // "1.0". A heading line does not match.
  static const LineExpression re(
      R"(^(?P<name>\S+)(\/\S+)+\s+(?P<version>\S+)\s+(?P<arch>\S+)\s+\[upgradable from: (?P<old_version>\S+)\])");
  return re;
}
// A source line is split into fields the way apt splits it: at every white-space byte,
// the vertical tab included (which "\s" leaves out), so that no field holds one.
const LineExpression& OneLineSource() {
  // "deb [arch=amd64] cdrom:/x stable main contrib" gives the options with their brackets, the
  // suite "stable" and the components as one text, "main contrib", which Fields splits later.
  // White space must follow the suite, so a trimmed line without components does not match.
  static const LineExpression re(
      R"(^(?P<type>[^ \t\n\v\f\r]+)[ \t\n\v\f\r]+(?P<options>\[.*\])?[ \t\n\v\f\r]?(?P<url>[^ \t\n\v\f\r]+))"
      R"([ \t\n\v\f\r]+(?P<suite>[^ \t\n\v\f\r]+)[ \t\n\v\f\r]+(?P<components>.*))");
  return re;
}

// `s` split at line feeds (a final empty piece included, as a split does).
std::vector<std::string_view> Lines(std::string_view s) {
  // "a\n" gives "a" and "". The pieces are views into `s`, whose text must outlive them.
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// The words of `s` between runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t i = 0;
  while ((i = s.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, i);
    out.emplace_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

int64_t SizeValue(std::string_view text) {
  // A size that is no number is logged and read as 0, so one odd value does not cost the whole
  // listing.
  auto v = Atoi(text);
  if (!v) {
    kLog.Error("failed to convert installed size to int: {}", v.error());
    return 0;
  }
  return *v;
}

template <class T>
void SortByName(std::vector<T>& items) {
  // Stable, so entries of the same name, such as one package in two architectures, stay in the
  // tool's order.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

}  // namespace

nlohmann::ordered_json PackageSize::ToJson() const { return {{"value", value}, {"unit", unit}}; }

nlohmann::ordered_json Package::ToJson() const {
  return {{"name", name}, {"version", version}, {"architecture", architecture}, {"size", size.ToJson()},
          {"description", description}};
}

nlohmann::ordered_json UpgradablePackage::ToJson() const {
  return {{"name", name},       {"version", version},         {"architecture", architecture},
          {"size", size.ToJson()}, {"description", description}, {"newVersion", newVersion}};
}

nlohmann::ordered_json Source::ToJson() const {
  return {{"type", type}, {"options", options}, {"uri", uri}, {"suite", suite}, {"components", components}};
}

Packages ParsePackages(std::string_view output) {
  Packages out;
  for (std::string_view line : Lines(output)) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= line.size()) {
      const size_t tab = line.find('\t', start);
      const std::string_view piece =
          line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      // Empty pieces are dropped, so the indexes below count only filled fields.
      if (!piece.empty()) pieces.push_back(piece);
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // More than four pieces are needed before pieces[4] may be read. The state check leaves out
    // packages that were removed but still have their configuration files, and the empty piece
    // after the last line feed fails the count.
    if (pieces.size() <= 4 || pieces[3] != "installed") continue;
    Package p{.name = std::string(pieces[0]),
              .version = std::string(pieces[1]),
              .architecture = std::string(pieces[2]),
              .size = {.value = SizeValue(pieces[4]), .unit = "KB"}};
    // A summary that itself contains TABs was split too; its parts are joined again with single
    // spaces, so "a\tb" becomes "a b".
    for (size_t i = 5; i < pieces.size(); ++i) {
      if (i > 5) p.description += ' ';
      p.description += pieces[i];
    }
    out.push_back(std::move(p));
  }
  SortByName(out);
  return out;
}

UpgradablePackages ParseUpgradableList(std::string_view output) {
  UpgradablePackages out;
  for (std::string_view line : Lines(output)) {
    auto m = UpgradableLine().Match(line);
    if (!m) continue;
    // Filled in place: a braced temporary here trips GCC 12's -Wmaybe-uninitialized in
    // optimised builds.
    UpgradablePackage& pkg = out.emplace_back();
    // The names cross over here: the expression's old_version is the installed version, and its
    // version is the one an upgrade brings. The size stays 0 until ApplyPackageInfo sets it.
    pkg.name = (*m)["name"];
    pkg.version = (*m)["old_version"];
    pkg.architecture = (*m)["arch"];
    pkg.size.unit = "KB";
    pkg.newVersion = (*m)["version"];
  }
  return out;
}

void ApplyPackageInfo(std::string_view output, UpgradablePackage& pkg) {
  constexpr std::string_view kSize = "Installed-Size: ";
  constexpr std::string_view kDescription = "Description-en: ";
  for (std::string_view line : Lines(output)) {
    if (line.starts_with("Installed-Size:")) {
      // The value is taken only when a space follows the colon; otherwise the size keeps what it
      // had.
      if (const size_t at = line.find(kSize); at != std::string_view::npos) {
        pkg.size.value = SizeValue(TrimSpace(line.substr(at + kSize.size())));
      }
    } else if (line.starts_with(kDescription)) {
      // Only the text on the field's own line is taken; the long description's lines start with a
      // blank and match neither branch. If the output holds several records, the last one wins.
      pkg.description = std::string(TrimSpace(line.substr(kDescription.size())));
    }
  }
}

UpgradablePackages ParseDryRun(std::string_view output) {
  UpgradablePackages out;
  for (std::string_view line : Lines(output)) {
    if (!line.starts_with("Inst")) continue;
    auto m = DryRunLine().Match(line);
    // A package that is not installed yet has no old version in brackets, so its line does not
    // match and is left out. For the others, architecture, size and description keep their
    // defaults.
    if (!m) continue;
    UpgradablePackage& pkg = out.emplace_back();
    pkg.name = (*m)["name"];
    pkg.version = (*m)["old_version"];
    pkg.newVersion = (*m)["version"];
  }
  return out;
}

Sources ParseSourceList(std::string_view content) {
  Sources out;
  for (std::string_view raw : Lines(content)) {
    const std::string_view line = TrimSpace(raw);
    // Blank lines and commented-out sources are passed over before the expression could take "#"
    // for part of a type.
    if (line.empty() || line.front() == '#') continue;
    auto m = OneLineSource().Match(line);
    if (!m) continue;
    out.push_back({.type = (*m)["type"],
                   .options = (*m)["options"],
                   .uri = (*m)["url"],
                   .suite = (*m)["suite"],
                   .components = Fields((*m)["components"])});
  }
  return out;
}

Sources ParseSourceDeb822(std::string_view content) {
  struct Stanza {
    bool enabled = true;
    std::vector<std::string> types, uris, suites, components;
    std::string options;
  };
  Sources out;
  auto yield = [&out](const Stanza& s) {
    // A stanza gives records only when it is enabled and all four lists are filled.
    if (!s.enabled || s.types.empty() || s.uris.empty() || s.suites.empty() || s.components.empty()) return;
    // One record for each combination: two types, one URI and two suites give 2 x 1 x 2 = 4
    // records, each with the full component list and the same options.
    for (const std::string& type : s.types) {
      for (const std::string& uri : s.uris) {
        for (const std::string& suite : s.suites) {
          out.push_back({.type = type, .options = s.options, .uri = uri, .suite = suite, .components = s.components});
        }
      }
    }
  };
  Stanza stanza;
  for (std::string_view line : Lines(content)) {
    // Only a line of length zero ends a stanza; one of blanks does not.
    if (line.empty()) {
      yield(stanza);
      // A fresh stanza keeps options or a disabled state from leaking into the next one.
      stanza = Stanza();
      continue;
    }
    auto rest = [&line](std::string_view field) -> std::optional<std::string_view> {
      if (!line.starts_with(field)) return std::nullopt;
      return line.substr(field.size());
    };
    // Fields are recognised at the very start of a line, and other fields are ignored. A repeated
    // field replaces the earlier value.
    if (auto v = rest("Types:")) {
      stanza.types = Fields(*v);
    } else if (auto v = rest("Options:")) {
      stanza.options = std::string(TrimSpace(*v));
    } else if (auto v = rest("URIs:")) {
      stanza.uris = Fields(*v);
    } else if (auto v = rest("Suites:")) {
      stanza.suites = Fields(*v);
    } else if (auto v = rest("Components:")) {
      stanza.components = Fields(*v);
    } else if (auto v = rest("Enabled:")) {
      // Without this field a stanza stays enabled; once it is present, only the exact word "yes"
      // keeps it so.
      stanza.enabled = TrimSpace(*v) == "yes";
    }
  }
  // Needed for a last stanza with no line feed after it. When the text does end in one, the final
  // empty piece has already yielded the stanza, and this call sees an empty one and adds nothing.
  yield(stanza);
  return out;
}

}  // namespace orvel::edge::osi::online
