// The login lines of the system journal that become events, recognised by four patterns
// tested in this order, the first that matches deciding:
//
//   reSSHAccepted    "sshd.*Accepted password for (\w+) from (\S+)"       user, address
//   reSSHFailed      "sshd.*Failed password for (\w+) from (\S+)"         user, address
//   reLoginSuccess   "login.*session opened for user (\w+)"                user
//   reLoginFailed    "login.*authentication failure(?:.*user=(\w+))?"      user, optional
//
// with the usual meaning: \w is an ASCII letter, digit or underscore, \S any byte but
// blank, tab, line feed, form feed or carriage return; a pattern matches anywhere in the
// line, case-sensitively; repetition is greedy and the leftmost match gives the captures.
// The patterns are matched by hand, in time linear in the line (journal lines may be up
// to 64 KiB, and a backtracking matcher would recurse once per byte there).
//
//   auto login = MatchLoginLine("Mar 05 sshd[881]: Accepted password for root from 10.0.0.7 port 50122 ssh2");
//   // login->kind == LoginKind::kSSHAccepted, login->user "root", login->address "10.0.0.7"
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::event {

enum class LoginKind { kSSHAccepted, kSSHFailed, kLoginSuccess, kLoginFailed };

struct LoginMatch {
  LoginKind kind;
  std::string user;     // "" only for kLoginFailed without a "user=" part
  std::string address;  // SSH kinds only
};

// The first pattern that matches `line` (one line, without its line feed), with its
// captures; nullopt when none does.
std::optional<LoginMatch> MatchLoginLine(std::string_view line);

// The event a matched line raises: "Device login success" or "Device login failed" with
// the SSH or console text; a console failure without a user names "unknown".
sdk::remoteagent::Event LoginEvent(const LoginMatch& match);

}  // namespace orvel::agent::event
