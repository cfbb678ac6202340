/*
 * Describes a program's commands as a tree and parses an argument list against it, ending in
 * matched values, a help or version text, or an error text. Commands are built by chained calls
 * that each return the command itself, and are then moved into the parser. ParseNode follows
 * subcommand names down the tree, opening a nested Matches at each level, until it reaches a
 * command without subcommands; ParseLeaf reads that command's switches, options and positionals.
 * Both write to one shared outcome: false means its kind and text are already set, true lets Parse
 * report a match.
 */
#include "ov-connect-mgmt/util/args.h"

#include <algorithm>
#include <utility>

namespace orvel::ocm::util {
namespace {

// These rows are appended by HelpText and have no ArgSpec, so lookups among a command's own
// arguments do not find them.
constexpr std::string_view kHelpHelp = "Print help information";
constexpr std::string_view kVersionHelp = "Print version information";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

// A single "-" is too short to count and is therefore treated as an ordinary value. "--" and words
// such as "-5" do count, and the callers must sort them out.
bool IsDashWord(const std::string& a) { return a.size() > 1 && a[0] == '-'; }
bool IsHelpFlag(const std::string& a) { return a == "-h" || a == "--help"; }

struct Row {
  std::string left;
  std::string help;
};

// Rows of one help section, the help texts in one column. A help text's own line ends
// are kept as written (its continuation lines carry their own indentation), except in
// the subcommand list, where descriptions continue in the help column.
std::string Section(std::string_view title, const std::vector<Row>& rows, bool align_continuation) {
  // The widest left part sets the column for all rows. With "-h, --help" (10) and "-V, --version"
  // (13) the help starts after 4 + 13 + 4 = 21 characters, so the shorter row gets 7 spaces of
  // padding.
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  std::string out = std::string(title) + ":\n";
  for (const Row& r : rows) {
    out += "    " + r.left;
    // A row without help ends right after its left part, with no trailing spaces.
    if (!r.help.empty()) {
      out += std::string(width - r.left.size() + 4, ' ');
      size_t start = 0;
      // The first piece continues the row's own line; each later piece gets its line end here and,
      // if asked for, the indentation of the help column.
      for (bool first = true;; first = false) {
        size_t nl = r.help.find('\n', start);
        if (!first) {
          out += '\n';
          if (align_continuation) out.append(4 + width + 4, ' ');
        }
        out += r.help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    out += "\n";
  }
  return out;
}

// A missing short name is replaced by four spaces, the width of "-x, ", so that the long names
// line up. ParseLeaf also uses this form to name an option that lacks its value.
std::string OptionLeft(const ArgSpec& a) {
  std::string left;
  if (a.short_name) left += std::string("-") + a.short_name;
  if (!a.long_name.empty()) {
    left += left.empty() ? "    --" : ", --";
    left += a.long_name;
  }
  if (a.kind == ArgSpec::Kind::kOption) left += " <" + a.value_name + ">";
  return left;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Command::Command(std::string name, std::string about) : name_(std::move(name)), about_(std::move(about)) {}

// The order of these calls is the order in which values are assigned to the positionals.
Command& Command::Positional(std::string name, std::string help, bool required) {
  ArgSpec a;
  a.kind = ArgSpec::Kind::kPositional;
  a.name = std::move(name);
  a.help = std::move(help);
  a.required = required;
  args_.push_back(std::move(a));
  return *this;
}

// `name` is the key under which Matches records the switch; the short and long names are just what
// the user types. A zero short name or an empty long name means there is none.
Command& Command::Switch(std::string name, char short_name, std::string long_name, std::string help) {
  ArgSpec a;
  a.kind = ArgSpec::Kind::kSwitch;
  a.name = std::move(name);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::Option(std::string name, char short_name, std::string long_name, std::string value_name,
                         std::string help) {
  ArgSpec a;
  a.kind = ArgSpec::Kind::kOption;
  a.name = std::move(name);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  args_.push_back(std::move(a));
  return *this;
}

// Applies to the argument added last, so it must directly follow that call; with no argument yet
// it does nothing. ParseLeaf consults the list when it assigns a positional.
Command& Command::Allowed(std::vector<std::string> values) {
  if (!args_.empty()) args_.back().allowed = std::move(values);
  return *this;
}

// Replaces the computed line entirely, program name included, in help and in error texts alike.
Command& Command::Usage(std::string text) {
  usage_ = std::move(text);
  return *this;
}

// Stands in for the whole help text, and HelpText adds just the final line end. Error texts still
// show the usage line.
Command& Command::HelpOverride(std::string text) {
  help_override_ = std::move(text);
  return *this;
}

Command& Command::AfterHelp(std::string text) {
  after_help_ = std::move(text);
  return *this;
}

// A non-empty version makes ParseNode accept -V and --version on this command and adds "[OPTIONS]"
// to its usage line.
Command& Command::Version(std::string version) {
  version_ = std::move(version);
  return *this;
}

// The subcommand is taken by value, so it should be fully set up first; later changes to the
// caller's object do not reach the tree.
Command& Command::Subcommand(Command sub) {
  subcommands_.push_back(std::move(sub));
  return *this;
}

// The pointer refers into the vector of subcommands and would dangle if one were added afterwards.
const Command* Command::FindSubcommand(std::string_view name) const {
  for (const Command& c : subcommands_) {
    if (c.name_ == name) return &c;
  }
  return nullptr;
}

bool Matches::IsPresent(std::string_view arg) const {
  if (std::find(switches_.begin(), switches_.end(), arg) != switches_.end()) return true;
  return Value(arg).has_value();
}

// The first entry wins: an option given twice keeps both values in the list, but the earlier one
// is returned.
std::optional<std::string> Matches::Value(std::string_view arg) const {
  for (const auto& [name, value] : values_) {
    if (name == arg) return value;
  }
  return std::nullopt;
}

// Starts at the nested match, so the root's name is not part of the path; the result is empty when
// no subcommand was given.
std::vector<std::string> Matches::Path() const {
  std::vector<std::string> path;
  for (const Matches* m = sub_.get(); m; m = m->sub_.get()) path.push_back(m->name_);
  return path;
}

Parser::Parser(Command root, std::string bin) : root_(std::move(root)), bin_(std::move(bin)) {}

// An empty path gives the root, and an unknown name at any level gives nullptr.
const Command* Parser::Resolve(const std::vector<std::string>& path) const {
  const Command* cmd = &root_;
  for (const std::string& name : path) {
    cmd = cmd->FindSubcommand(name);
    if (!cmd) return nullptr;
  }
  return cmd;
}

// A version counts as an option here, but the built-in --help does not, so a command with neither
// version nor options shows no "[OPTIONS]". Required positionals appear as <name> and optional
// ones as [name], in the order they were declared.
std::string Parser::UsageLine(const Command& cmd, const std::vector<std::string>& path) const {
  if (!cmd.usage_.empty()) return cmd.usage_;
  std::string line = bin_;
  for (const std::string& p : path) line += " " + p;
  bool has_options = !cmd.version_.empty();
  for (const ArgSpec& a : cmd.args_) has_options |= a.kind != ArgSpec::Kind::kPositional;
  if (has_options) line += " [OPTIONS]";
  for (const ArgSpec& a : cmd.args_) {
    if (a.kind == ArgSpec::Kind::kPositional) line += a.required ? " <" + a.name + ">" : " [" + a.name + "]";
  }
  if (!cmd.subcommands_.empty()) line += " <SUBCOMMAND>";
  return line;
}

std::string Parser::UsageText(const std::vector<std::string>& path) const {
  const Command* cmd = Resolve(path);
  return "USAGE:\n    " + (cmd ? UsageLine(*cmd, path) : bin_);
}

std::string Parser::HelpText(const std::vector<std::string>& path) const {
  const Command* cmd = Resolve(path);
  if (!cmd) return {};
  if (!cmd->help_override_.empty()) return cmd->help_override_ + "\n";
  // The root is titled with its name and version, a subcommand with the names joined by dashes,
  // such as "root-a-b" for the path a, b.
  std::string out = path.empty() ? root_.name_ + " " + root_.version_ : root_.name_ + "-" + Join(path, "-");
  out += "\n";
  if (!cmd->about_.empty()) out += cmd->about_ + "\n";
  out += '\n';
  out += UsageText(path);
  out += '\n';

  std::vector<Row> positionals, options;
  for (const ArgSpec& a : cmd->args_) {
    if (a.kind == ArgSpec::Kind::kPositional) {
      positionals.push_back({"<" + a.name + ">", a.help});
    } else {
      options.push_back({OptionLeft(a), a.help});
    }
  }
  options.push_back({"-h, --help", std::string(kHelpHelp)});
  if (!cmd->version_.empty()) options.push_back({"-V, --version", std::string(kVersionHelp)});
  if (!positionals.empty()) out.append("\n").append(Section("ARGS", positionals, false));
  out.append("\n").append(Section("OPTIONS", options, false));
  if (!cmd->subcommands_.empty()) {
    std::vector<Row> subs;
    for (const Command& s : cmd->subcommands_) subs.push_back({s.name_, s.about_});
    // Listed by hand because ParseNode handles the word "help" itself.
    subs.push_back({"help", std::string(kHelpCommandHelp)});
    out.append("\n").append(Section("SUBCOMMANDS", subs, true));
  }
  if (!cmd->after_help_.empty()) out.append("\n").append(cmd->after_help_).append("\n");
  return out;
}

std::string Parser::ErrorText(const std::vector<std::string>& path, const std::string& message) const {
  return "error: " + message + "\n\n" + UsageText(path) + "\n\nFor more information try --help\n";
}

ParseOutcome Parser::Parse(const std::vector<std::string>& args) const {
  ParseOutcome out;
  if (args.empty()) {
    // Started with nothing to do: the whole help, as an error.
    out.kind = ParseOutcome::Kind::kError;
    out.text = HelpText({});
    return out;
  }
  std::vector<std::string> path;
  // On false the outcome already holds its kind and text, so the kind must not be touched.
  if (ParseNode(root_, path, args, 0, out.matches, out)) out.kind = ParseOutcome::Kind::kMatched;
  return out;
}

bool Parser::ParseNode(const Command& cmd, std::vector<std::string>& path, const std::vector<std::string>& args,
                       size_t pos, Matches& m, ParseOutcome& out) const {
  m.name_ = cmd.name_;
  // Past this point a command has subcommands, and its next word has to be a help or version flag,
  // "help", or a subcommand name.
  if (cmd.subcommands_.empty()) return ParseLeaf(cmd, path, args, pos, m, out);
  if (pos >= args.size()) return true;  // no subcommand: the caller shows the usage
  const std::string& a = args[pos];
  if (IsHelpFlag(a)) {
    out.kind = ParseOutcome::Kind::kHelp;
    out.text = HelpText(path);
    return false;
  }
  if (!cmd.version_.empty() && (a == "-V" || a == "--version")) {
    out.kind = ParseOutcome::Kind::kVersion;
    out.text = root_.name_ + " " + cmd.version_ + "\n";
    return false;
  }
  // Tested before the subcommands are searched, so a declared subcommand called "help" would not
  // be reached.
  if (a == "help") {
    std::vector<std::string> target = path;
    // Follows the words one level at a time: for "help a b" the name a must exist below this
    // command and b below a. On an error the usage shown is that of the command where "help" was
    // typed, not of the level reached.
    for (size_t j = pos + 1; j < args.size(); ++j) {
      const Command* here = Resolve(target);
      if (!here || !here->FindSubcommand(args[j])) {
        out.kind = ParseOutcome::Kind::kError;
        out.text = ErrorText(path, "unrecognized subcommand '" + args[j] + "'");
        return false;
      }
      target.push_back(args[j]);
    }
    out.kind = ParseOutcome::Kind::kHelp;
    out.text = HelpText(target);
    return false;
  }
  // Dash words are not looked up, which lets the error call them an unexpected argument instead of
  // an unknown subcommand.
  const Command* sub = IsDashWord(a) ? nullptr : cmd.FindSubcommand(a);
  if (!sub) {
    out.kind = ParseOutcome::Kind::kError;
    out.text = ErrorText(path, (IsDashWord(a) ? "unexpected argument '" : "unrecognized subcommand '") + a + "'");
    return false;
  }
  // Extended before the descent, so that help and errors from the lower levels name the full path.
  path.push_back(a);
  m.sub_ = std::make_shared<Matches>();
  return ParseNode(*sub, path, args, pos + 1, *m.sub_, out);
}

namespace {

// One of a command's own switches or options that a dash word stands for, with the value
// the word itself holds (options only; nullopt: the next word is the value).
struct Action {
  const ArgSpec* spec;
  std::optional<std::string> value;
};

// Skipping empty long names matters for a word like "--=x", whose name part is empty and must
// match nothing.
const ArgSpec* FindLong(const std::vector<ArgSpec>& specs, std::string_view name) {
  for (const ArgSpec& a : specs) {
    if (a.kind != ArgSpec::Kind::kPositional && !a.long_name.empty() && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgSpec* FindShort(const std::vector<ArgSpec>& specs, char c) {
  for (const ArgSpec& a : specs) {
    if (a.kind != ArgSpec::Kind::kPositional && a.short_name == c) return &a;
  }
  return nullptr;
}

// What the dash word `a` means as one of the command's own switches and options: the
// actions it stands for, or nullopt when it is not made of them (then it may be a
// value, see PositionalWords).
std::optional<std::vector<Action>> Interpret(const std::vector<ArgSpec>& specs, const std::string& a) {
  std::vector<Action> actions;
  if (a.starts_with("--")) {
    std::string body = a.substr(2);
    size_t eq = body.find('=');
    // Without an equals sign `eq` is npos, and substr then returns the whole body.
    const ArgSpec* spec = FindLong(specs, body.substr(0, eq));
    if (!spec) return std::nullopt;
    if (spec->kind == ArgSpec::Kind::kSwitch) {
      // A switch takes no value, so "--name=1" is not understood as one even if the name matches.
      if (eq != std::string::npos) return std::nullopt;
      actions.push_back({spec, std::nullopt});
    } else {
      // "--name=" yields an empty value, which differs from no value: the next word is then not
      // consumed.
      actions.push_back({spec, eq == std::string::npos ? std::nullopt : std::optional(body.substr(eq + 1))});
    }
    return actions;
  }
  // Letters are read one by one, so "-ab" can be two switches. One unknown letter rejects the
  // whole word, and none of its switches takes effect.
  for (size_t j = 1; j < a.size(); ++j) {
    const ArgSpec* spec = FindShort(specs, a[j]);
    if (!spec) return std::nullopt;
    if (spec->kind == ArgSpec::Kind::kSwitch) {
      actions.push_back({spec, std::nullopt});
      continue;
    }
    // The rest of the word belongs to the option: with an option x, "-x5" gives "5" and "-x=5"
    // gives "=5".
    actions.push_back({spec, j + 1 < a.size() ? std::optional(a.substr(j + 1)) : std::nullopt});
    break;
  }
  return actions;
}

// Whether the word after these actions is the value of the last one.
bool TakesNext(const std::vector<Action>& actions) {
  return !actions.empty() && actions.back().spec->kind == ArgSpec::Kind::kOption && !actions.back().value;
}

// How many of the words from `pos` on will be positional values, so that a dash word
// standing where a value is expected can be told from a misplaced switch.
size_t PositionalWords(const std::vector<ArgSpec>& specs, const std::vector<std::string>& args, size_t pos) {
  size_t words = 0;
  for (size_t i = pos; i < args.size(); ++i) {
    if (args[i] == "--") {
      // Everything behind "--" is a positional value, whatever it starts with.
      words += args.size() - i - 1;
      break;
    }
    if (!IsDashWord(args[i])) {
      ++words;
      continue;
    }
    auto actions = Interpret(specs, args[i]);
    // Steps over the option's value so that it is not counted as a positional word.
    if (actions && TakesNext(*actions)) ++i;
  }
  return words;
}

// Why `v` is no value of the positional `p`; nullopt when it is one.
std::optional<std::string> RefusedValue(const ArgSpec& p, const std::string& v) {
  // An empty list of allowed values accepts any text.
  if (p.allowed.empty() || std::find(p.allowed.begin(), p.allowed.end(), v) != p.allowed.end()) return std::nullopt;
  return "invalid value '" + v + "' for '<" + p.name + ">'\n\t[possible values: " + Join(p.allowed, ", ") + "]";
}

// The error naming the required positionals from `slot` on, which got no value; nullopt
// when there are none.
std::optional<std::string> MissingPositionals(const std::vector<const ArgSpec*>& positionals, size_t slot) {
  std::vector<std::string> missing;
  for (size_t i = slot; i < positionals.size(); ++i) {
    if (positionals[i]->required) missing.push_back("<" + positionals[i]->name + ">");
  }
  if (missing.empty()) return std::nullopt;
  return "the following required arguments were not provided:\n    " + Join(missing, "\n    ");
}

}  // namespace

bool Parser::ParseLeaf(const Command& cmd, const std::vector<std::string>& path, const std::vector<std::string>& args,
                       size_t pos, Matches& m, ParseOutcome& out) const {
  // Returns false so that a caller can report an error and leave in a single statement.
  auto fail = [&](const std::string& message) {
    out.kind = ParseOutcome::Kind::kError;
    out.text = ErrorText(path, message);
    return false;
  };
  const std::vector<ArgSpec>& specs = cmd.args_;
  std::vector<const ArgSpec*> positionals;
  for (const ArgSpec& a : specs) {
    if (a.kind == ArgSpec::Kind::kPositional) positionals.push_back(&a);
  }
  // Counted once over all the words and not reduced as they are used, so the test below asks
  // whether the line has any positional words, not how many remain.
  const size_t positional_words = PositionalWords(specs, args, pos);

  size_t slot = 0;
  auto add_positional = [&](const std::string& v) {
    if (slot >= positionals.size()) return fail("unexpected argument '" + v + "'");
    // Slots fill strictly in the order of declaration, and a value that is refused ends the parse
    // instead of being tried on the next slot.
    const ArgSpec* p = positionals[slot++];
    if (auto refused = RefusedValue(*p, v)) return fail(*refused);
    m.values_.emplace_back(p->name, v);
    return true;
  };

  bool only_positional = false;
  for (size_t i = pos; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_positional || !IsDashWord(a)) {
      if (!add_positional(a)) return false;
      continue;
    }
    if (a == "--") {
      only_positional = true;
      continue;
    }
    // Comes before the built-in help test, so a command that declares its own -h keeps it.
    if (auto actions = Interpret(specs, a)) {
      for (const Action& act : *actions) {
        if (act.spec->kind == ArgSpec::Kind::kSwitch) {
          m.switches_.push_back(act.spec->name);
        } else if (act.value) {
          m.values_.emplace_back(act.spec->name, *act.value);
        } else if (i + 1 < args.size()) {
          // Takes the next word as it stands, even one with a leading dash, and moves the loop
          // index past it.
          m.values_.emplace_back(act.spec->name, args[++i]);
        } else {
          return fail("a value is required for '" + OptionLeft(*act.spec) + "' but none was supplied");
        }
      }
      continue;
    }
    // Lets an unknown dash word be a value while a slot is free and the line has positional words.
    // With two positionals, "-5 x" fills both; "-5" alone counts no such word and ends as an
    // unexpected argument.
    if (slot < positionals.size() && positional_words > 0) {
      if (!add_positional(a)) return false;
      continue;
    }
    if (IsHelpFlag(a)) {
      out.kind = ParseOutcome::Kind::kHelp;
      out.text = HelpText(path);
      return false;
    }
    return fail("unexpected argument '" + a + "'");
  }
  // Checked after all words are read, so an unexpected argument is reported ahead of a missing
  // one.
  if (auto missing = MissingPositionals(positionals, slot)) return fail(*missing);
  return true;
}

}  // namespace orvel::ocm::util
