// The command-line parser of ov-connect-mgmt: a tree of commands with positionals,
// switches and options, generated help and usage texts (replaceable per command), a
// `help` subcommand on every command that has subcommands, and -V only at the top.
//
//   Command root("ov_connect_mgmt", "ORVEL Connection Management Command-line Utility");
//   root.Version("1.7.20").Subcommand(Command("ls", "List available network interfaces")
//                                         .Switch("json", 'J', "json", "Output Json format"));
//   Parser parser(std::move(root), "ov-connect-mgmt");
//   ParseOutcome out = parser.Parse(args);
//   if (out.kind == ParseOutcome::Kind::kMatched) { const Matches* ls = out.matches.Subcommand(); ... }
//
// Values that begin with "-": the next word after an option that takes a value is always
// its value; a word that is not one of the command's own switches is a positional value
// when the command still expects one and the line holds another positional word for it
// (so "unlock_pin Cellular1 -abc" passes the PIN "-abc", and "--help" written where a
// value belongs is that value, never a help request that would answer with status 0).
//
// Commands and parsers are immutable after construction; const methods may be used from
// several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::ocm::util {

struct ArgSpec {
  enum class Kind { kPositional, kSwitch, kOption };
  Kind kind = Kind::kPositional;
  std::string name;
  char short_name = 0;     // 0: none
  std::string long_name;   // empty: none
  std::string value_name;  // options only
  std::string help;
  bool required = false;
  std::vector<std::string> allowed;  // empty: any value
};

class Command {
 public:
  explicit Command(std::string name, std::string about = "");

  Command& Positional(std::string name, std::string help = "", bool required = false);
  Command& Switch(std::string name, char short_name, std::string long_name, std::string help);
  Command& Option(std::string name, char short_name, std::string long_name, std::string value_name,
                  std::string help);
  // Allowed values of the argument added last.
  Command& Allowed(std::vector<std::string> values);
  // Replaces the generated usage line.
  Command& Usage(std::string text);
  // Replaces the whole help output.
  Command& HelpOverride(std::string text);
  // Shown after the argument lists.
  Command& AfterHelp(std::string text);
  // Only the top level answers -V/--version.
  Command& Version(std::string version);
  Command& Subcommand(Command sub);

  const std::string& name() const { return name_; }
  const std::string& about() const { return about_; }
  const std::vector<ArgSpec>& args() const { return args_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  const Command* FindSubcommand(std::string_view name) const;

 private:
  friend class Parser;
  std::string name_;
  std::string about_;
  std::string usage_;
  std::string help_override_;
  std::string after_help_;
  std::string version_;
  std::vector<ArgSpec> args_;
  std::vector<Command> subcommands_;
};

// What the parser found for one command and, below it, its subcommand.
class Matches {
 public:
  const std::string& name() const { return name_; }
  // Whether a switch was given, or an option or positional received a value.
  bool IsPresent(std::string_view arg) const;
  // The first value of an option or positional.
  std::optional<std::string> Value(std::string_view arg) const;
  // The first value, or the empty text when absent.
  std::string ValueOrEmpty(std::string_view arg) const { return Value(arg).value_or(""); }
  const Matches* Subcommand() const { return sub_.get(); }
  // The names of the matched commands below the top level, outermost first.
  std::vector<std::string> Path() const;

 private:
  friend class Parser;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> values_;  // in command-line order
  std::vector<std::string> switches_;
  std::shared_ptr<Matches> sub_;
};

struct ParseOutcome {
  enum class Kind {
    kMatched,   // run the command
    kHelp,      // `text` to standard output, status 0
    kVersion,   // `text` to standard output, status 0
    kError,     // `text` to standard error, status 1
  };
  Kind kind = Kind::kMatched;
  std::string text;
  Matches matches;
};

class Parser {
 public:
  // `bin` is the name the program was started under; it begins every usage line.
  Parser(Command root, std::string bin);

  ParseOutcome Parse(const std::vector<std::string>& args) const;

  // "USAGE:\n    <usage line>" of the command at `path` (names below the top level),
  // without a final line end.
  std::string UsageText(const std::vector<std::string>& path) const;
  std::string HelpText(const std::vector<std::string>& path) const;

 private:
  const Command* Resolve(const std::vector<std::string>& path) const;
  std::string UsageLine(const Command& cmd, const std::vector<std::string>& path) const;
  std::string ErrorText(const std::vector<std::string>& path, const std::string& message) const;
  bool ParseNode(const Command& cmd, std::vector<std::string>& path, const std::vector<std::string>& args, size_t pos,
                 Matches& m, ParseOutcome& out) const;
  bool ParseLeaf(const Command& cmd, const std::vector<std::string>& path, const std::vector<std::string>& args,
                 size_t pos, Matches& m, ParseOutcome& out) const;

  Command root_;
  std::string bin_;
};

}  // namespace orvel::ocm::util
