/*
 * Works out whether accounts are locked out from faillock's configuration, the PAM stack and the
 * records the faillock tool prints. ReadFaillockConfig joins the keys from ReadConfFile with the
 * answer of IsFaillockActive, and an error from either ends the question. GetFailures then runs
 * the tool for one account, ParseFaillockOutput reduces its text to a count and a latest time, and
 * IsLocked weighs those against the limits and the caller's `now`. IsLock turns a configuration
 * error into false, while GetAccountLock passes it on.
 */
#include "orvel-edge/pkg/osi/security/lockout/lockout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "common/text_forms.h"
#include "common/process.h"
#include "common/root.h"
#include "common/strings.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::lockout {

namespace {

const edgef::Logger kLog("lockout");

// A line this long or longer is refused, as the configuration's own readers do.
constexpr size_t kMaxLine = 64 * 1024;

// One line of the configuration into `keys`.
void ParseConfLine(std::string_view line, std::map<std::string, std::string>& keys) {
  line = TrimSpace(line);
  if (line.empty() || line[0] == '#') return;
  // The cut is at the first '#', so a value can't hold one: "deny = 5   # five tries" becomes
  // "deny = 5". A line starting with '#' has already returned, so something is left in front of
  // the cut.
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = TrimSpace(line.substr(0, hash));
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    keys[std::string(line)] = "";
    return;
  }
  // Split at the first '=' only, so "odd = a=b" gives the key "odd" and the value "a=b". Assigning
  // through the map's index lets a later line replace an earlier one.
  keys[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is dropped here. The digit check keeps
  // "+-4" from passing as -4.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the end of the text refuses trailing characters as in "5x"; a number beyond 64 bits
  // arrives as an error code. Empty text fails too, so a bare flag word has no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2024-03-05 09:07:00" in the process's local zone (where faillock, our child, formats
// its times), or nothing.
std::optional<std::chrono::sys_seconds> ParseLocalTime(std::string_view date, std::string_view time) {
  const auto digits = [](std::string_view s, size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  // The fields sit at fixed offsets, which the length and separator checks above have established;
  // a one-digit hour such as "9:07:00" has already been refused for its length.
  auto y = digits(date, 0, 4), mo = digits(date, 5, 2), d = digits(date, 8, 2);
  auto h = digits(time, 0, 2), mi = digits(time, 3, 2), s = digits(time, 6, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Checked before mktime, which would quietly normalize an impossible date: 2024-02-30 would
  // become 1 March and count as a real record.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  tm.tm_isdst = -1;  // as the zone's rules say for that day
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

}  // namespace

nlohmann::ordered_json ToJson(const AccountLock& a) {
  nlohmann::ordered_json j;
  j["enable"] = a.Config.Enable;
  if (a.Config.Deny != 0) j["deny"] = a.Config.Deny;
  if (a.Config.FailIntervalSec != 0) j["failIntervalSec"] = a.Config.FailIntervalSec;
  if (a.Config.UnlockTimeSec != 0) j["unlockTimeSec"] = a.Config.UnlockTimeSec;
  j["locked"] = a.Locked;
  return j;
}

Result<std::map<std::string, std::string>> ReadConfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The error text is built before the log call, which could overwrite errno.
    const Error cause = Errorf("open {}: {}", path, ErrnoText(errno));
    kLog.Info("open {} failed", path);
    return Fail(Wrap(cause, "open {} failed: {}", path, cause));
  }
  std::map<std::string, std::string> keys;
  std::string pending;
  char buf[8192];
  std::optional<Error> error;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errorf("scanner error: read {}: {}", path, ErrnoText(errno));
      break;
    }
    if (n == 0) {
      if (pending.size() >= kMaxLine) {
        error = Error::New("scanner error: bufio.Scanner: token too long");
      } else if (!pending.empty()) {
        ParseConfLine(pending, keys);
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaving the loop here keeps `start` at the overlong line, so the erase below leaves it at
      // the front of `pending` and the size check after it reports the error.
      if (nl - start >= kMaxLine) break;
      ParseConfLine(std::string_view(pending).substr(start, nl - start), keys);
    }
    // Drops the lines already parsed and keeps an unfinished one, which the next read completes. A
    // line may therefore span several 8 KiB reads.
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) {
      error = Error::New("scanner error: bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  // An error discards the keys gathered so far, so callers don't act on half a configuration.
  if (error) {
    kLog.Info("{}", *error);
    return Fail(*error);
  }
  return keys;
}

Result<bool> IsFaillockActive(const std::string& path) {
  // The place is held until this function returns, so the later faillock run doesn't need a second
  // one at the same time.
  auto place = cmdutils::TakeToolPlace("sh");
  if (!place) return Fail(cmdutils::ErrToolsBusy);
  cmdutils::ExecResult r =
      cmdutils::RunCmdlineOutSilentWithTimeout(cmdutils::SystemToolLimit(), "cat " + ShellQuote(path) + " | grep faillock");
  // The pipeline's status is that of grep, which exits with 1 when nothing matches. A stack that
  // doesn't mention faillock, or a file cat can't read, therefore ends here rather than as false.
  if (r.error) return Fail(Wrap(*r.error, "faillock is not named in {}: {}", path, *r.error));
  std::string_view rest = r.output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] != '#') return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

Result<Faillock> ReadFaillockConfig() {
  auto keys = ReadConfFile(RootPath(kFaillockConfPath));
  if (!keys) return Fail(keys.error());
  auto active = IsFaillockActive(RootPath(kCommonAuthPath));
  if (!active) return Fail(active.error());
  Faillock f{.Enable = *active, .Deny = kDefaultDeny, .FailIntervalSec = kDefaultFailInterval,
             .UnlockTimeSec = kDefaultUnlockTime};
  const auto take = [&](const char* key, int64_t& out) {
    if (auto it = keys->find(key); it != keys->end()) {
      // A value that doesn't parse leaves the default in place, whereas 0 and negative numbers are
      // taken as written.
      if (auto v = ParseInt(it->second)) out = *v;
    }
  };
  take("deny", f.Deny);
  take("fail_interval", f.FailIntervalSec);
  take("unlock_time", f.UnlockTimeSec);
  return f;
}

Failures ParseFaillockOutput(std::string_view text) {
  Failures f;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The validity mark is the last character of a record. Other lines that happen to end in 'V'
    // are dropped below when their first two fields aren't a date and time.
    if (line.empty() || line.back() != 'V') continue;
    const size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const std::string_view date = line.substr(0, sp);
    std::string_view rest = TrimSpace(line.substr(sp));
    const std::string_view time = rest.substr(0, rest.find_first_of(" \t"));
    auto when = ParseLocalTime(date, time);
    if (!when) continue;
    f.Count++;
    // Takes the maximum rather than the last line, so the order of the records doesn't matter.
    if (!f.Latest || *when > *f.Latest) f.Latest = when;
  }
  return f;
}

Failures GetFailures(const std::string& name) {
  auto place = cmdutils::TakeToolPlace("faillock");
  if (!place) return {};
  cmdutils::SplitResult r =
      cmdutils::ExecOptionsWithTimeout({.argv = {"faillock", "--user", name}, .output = Process::Output::kSeparate},
                                       cmdutils::SystemToolLimit("faillock"));
  // Its exit status plays no part; a run that did not start, or was killed at its limit,
  // counts what it printed (mostly nothing).
  return ParseFaillockOutput(r.out + "\n" + r.err);
}

// Callers rule out a deny below 1 first: with deny 0 and unlock_time 0 an account without records
// would count as locked. The window is half open, so with unlock_time 600 a failure 599 s old
// still locks and one 600 s old doesn't. A latest record after `now` gives a negative age and
// locks as well.
bool IsLocked(int64_t deny, int64_t unlock_time, const Failures& f, std::chrono::system_clock::time_point now) {
  if (f.Count < deny) return false;
  if (unlock_time <= 0) return true;
  return f.Latest && now - *f.Latest < std::chrono::seconds(unlock_time);
}

bool IsLock(const std::string& name, std::chrono::system_clock::time_point now) {
  auto conf = ReadFaillockConfig();
  // A deny below 1 locks nobody (0 switches counting off; a negative one is no count).
  if (!conf || conf->Deny <= 0) return false;
  return IsLocked(conf->Deny, conf->UnlockTimeSec, GetFailures(name), now);
}

Result<AccountLock> GetAccountLock(const std::vector<std::string>& names, std::chrono::system_clock::time_point now) {
  auto conf = ReadFaillockConfig();
  if (!conf) return Fail(conf.error());
  AccountLock a{.Config = *conf, .Locked = {}};
  // Returns before the loop, so the tool isn't run for accounts that can't be locked.
  if (conf->Deny <= 0) return a;
  for (const std::string& name : names) {
    if (IsLocked(conf->Deny, conf->UnlockTimeSec, GetFailures(name), now)) a.Locked.push_back(name);
  }
  return a;
}

}  // namespace orvel::edge::osi::lockout
