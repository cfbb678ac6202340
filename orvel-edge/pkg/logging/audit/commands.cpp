/*
 * Carries out the two audit subcommands: one boots the audit service alone in this process, the
 * other asks a running service for records over its Unix socket and copies the answer to standard
 * output. The parser fills a shared vector with the arguments, and the list action reads it when
 * called, so that action must run after parsing.
 */
#include "orvel-edge/pkg/logging/audit/commands.h"

#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/root.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/bootstrap/bootstrap.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"
#include "orvel-edge/pkg/logging/audit/service.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono_literals;

// The command tests match this tag letter by letter in the log output.
const edgef::Logger kCommandLog("aduit");

constexpr auto kListTimeout = 10s;

// One row of the banner: each letter in a box of bars and underscores, with an empty,
// wider box between the two words.
std::string BannerRow(int row) {
  static constexpr std::string_view kFirst = "Quarrix", kSecond = "Audit";
  // A cell draws only its left border; the next cell or the closing character supplies the right
  // one. Cells are 6 wide and the gap 11, so a row is 7*6 + 11 + 5*6 + 1 = 84 characters.
  auto cell = [row](char letter) -> std::string {
    switch (row) {
      case 0: return " _____";
      case 1: return "|     ";
      case 2: return fmt::format("|  {}  ", letter);
      default: return "|_____";
    }
  };
  std::string line;
  for (char ch : kFirst) line += cell(ch);
  line += row == 0 ? " __________" : row == 3 ? "|__________" : "|          ";
  for (char ch : kSecond) line += cell(ch);
  line += row == 0 ? " " : "|";
  return line;
}

}  // namespace

// Four star lines of 86 characters with their line ends, four rows of 85 and two single line ends
// make 344 + 340 + 2 = 686.
std::string Banner() {
  const std::string stars(85, '*');
  std::string b = "\n" + stars + "\n" + stars + "\n";
  for (int row = 0; row < 4; ++row) b += BannerRow(row) + "\n";
  b += "\n" + stars + "\n" + stars + "\n";
  return b;
}

Status RunDaemon() {
  bootstrap::BootstrapImpl b;
  b.SetLogo(std::string(kServiceName), Banner());
  const std::string ready = RootPath(kReadyFile);
  // A device has its /tmp; a fresh root (tests, the demo) may not have it yet.
  (void)MkdirAll(DirPath(ready), 01777, ModeRule::kExact);
  b.SetReadFdPath(ready);
  bootstrap::Phase base;
  base.name = "base";
  base.services = {{.name = "audit", .new_func = New}};
  std::vector<bootstrap::Phase> phases;
  phases.push_back(std::move(base));
  (void)b.Boot(std::move(phases));
  kCommandLog.Info("bye bye");
  return {};
}

Status RunList(const std::vector<std::string>& args) {
  int64_t count = kDefaultListCount;
  if (args.size() == 1) {
    // Text that is no integer keeps the default, so "many" asks for 10. The range is left to the
    // service: "-1" goes out as limit=-1 and comes back as status 400.
    if (auto n = ParseInteger(args[0], std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())) {
      count = *n;
    }
  }
  UnixHttpClient http(RootPath(client::kAuditSocketPath));
  HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("http://_/audits?limit={}", count);
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.timeout = kListTimeout;
  auto res = http.Do(req);
  if (!res) {
    kCommandLog.Error("do request failed.(error:{})", res.error());
    // The cause is already logged here, so the returned error only carries the failure.
    return Fail(edgef::ErrLogged);
  }
  if (res->status != 200) {
    kCommandLog.Error("do request failed.(return code:{})", res->status);
    return Fail(edgef::ErrLogged);
  }
  // The answer as received, ended as a line so that a shell prompt does not follow it.
  std::fwrite(res->body.data(), 1, res->body.size(), stdout);
  // An empty body also gets a line end.
  if (!res->body.ends_with('\n')) std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

Commands AddCommands(CLI::App& audit) {
  Commands cmds;
  cmds.daemon = audit.add_subcommand("daemon", "run audit service");
  // Arguments of "daemon" are ignored.
  cmds.daemon->allow_extras();

  cmds.ls = audit.add_subcommand("ls", "Show audits log list");
  // The option holds just a reference to the vector; the closures' copies of the pointer keep it
  // alive after this function returns.
  auto args = std::make_shared<std::vector<std::string>>();
  // The upper limit is lifted so that the callback below can word the refusal itself, as in
  // "received 2" for "ls 1 2".
  cmds.ls->add_option("COUNT", *args, "number of records")->expected(0, -1);
  CLI::App* ls = cmds.ls;
  ls->parse_complete_callback([args, ls] {
    if (args->size() > 1 && ls->parsed()) {
      throw CLI::ValidationError(fmt::format("accepts at most {} arg(s), received {}", 1, args->size()));
    }
  });
  cmds.list = [args] { return RunList(*args); };
  return cmds;
}

}  // namespace orvel::edge::audit
