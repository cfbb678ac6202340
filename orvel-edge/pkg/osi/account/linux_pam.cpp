#include "orvel-edge/pkg/osi/account/linux_pam.h"

#include <crypt.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/process.h"
#include "common/strings.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/edgef/log.h"

extern char** environ;

namespace orvel::edge::osi::account {
namespace {

using namespace std::chrono;

const edgef::Logger& Log() {
  static const edgef::Logger log("linux-pam");
  return log;
}

// The caller's environment with LC_ALL=C: the tools' texts are read in English.
std::vector<std::string> ToolEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

struct ToolRun {
  std::string out;  // standard output only
  Status status;
};

// Runs a tool to its end once it has its place among the platform tools
// (cmdutils::ErrToolsBusy when none came free in time), for at most the system tools'
// limit: one that hangs is killed then ("signal: killed") and gives its place back.
ToolRun RunTool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  auto place = cmdutils::EnterToolsLine(kAccountToolWait);
  if (!place) {
    Log().Warn("{} did not run: {}", argv.front(), cmdutils::ErrToolsBusy);
    return {"", Fail(cmdutils::ErrToolsBusy)};
  }
  Process::Options opts{.argv = std::move(argv), .stdin_data = std::move(input), .output = Process::Output::kSeparate};
  opts.env = ToolEnv();
  cmdutils::SplitResult r = cmdutils::ExecOptionsWithTimeout(opts, cmdutils::SystemToolLimit(opts.argv.front()));
  if (r.error) return {std::move(r.out), Fail(*r.error)};
  return {std::move(r.out), {}};
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    if (end == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// "May 07, 2024" as chage prints it, read as midnight UTC.
std::optional<sys_seconds> ParseChageDate(std::string_view v) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (v.size() != 12 || v[3] != ' ' || v[6] != ',' || v[7] != ' ') return std::nullopt;
  unsigned m = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (EqualFold(v.substr(0, 3), kMonths[i])) m = i + 1;
  }
  auto digits = [&](size_t from, size_t n, int& out) {
    out = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(v[k]))) return false;
      out = out * 10 + (v[k] - '0');
    }
    return true;
  };
  int d = 0, y = 0;
  if (m == 0 || !digits(4, 2, d) || !digits(8, 4, y)) return std::nullopt;
  const year_month_day ymd{year(y), month(m), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(sys_days(ymd));
}

// Runs a reentrant lookup of the C library with `buf`, grown while the lookup finds it too
// small (up to 1 MiB); whether the lookup ran without error (it may still find nothing).
template <class Lookup>
bool LookUp(std::vector<char>& buf, Lookup lookup) {
  int rc;
  while ((rc = lookup(buf.data(), buf.size())) == ERANGE && buf.size() < (1u << 20)) buf.resize(buf.size() * 2);
  return rc == 0;
}

// What the passwd entry of an account says beside its name.
struct PasswdEntry {
  int64_t uid = 0;
  std::string home, gecos;
};

std::optional<PasswdEntry> LookupPasswd(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (!LookUp(buf, [&](char* b, size_t n) { return ::getpwnam_r(name.c_str(), &pw, b, n, &found); }) ||
      found == nullptr) {
    return std::nullopt;
  }
  return PasswdEntry{.uid = static_cast<int64_t>(pw.pw_uid),
                     .home = pw.pw_dir != nullptr ? pw.pw_dir : "",
                     .gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : ""};
}

std::optional<int64_t> LookupUid(const std::string& name) {
  std::optional<PasswdEntry> entry = LookupPasswd(name);
  if (!entry) return std::nullopt;
  return entry->uid;
}

Result<std::vector<std::string>> GroupMembers() {
  ToolRun r = RunTool({"getent", "group", std::string(kGroup)});
  if (!r.status) return Fail(r.status.error());
  return ParseGroupMembers(r.out);
}

Result<PasswordAge> PasswordAgeOf(const std::string& name) {
  ToolRun r = RunTool({"chage", "-l", name});
  if (!r.status) return Fail(Wrap(r.status.error(), "call chage command failed, err: {}", r.status.error()));
  return ParsePasswordAge(r.out);
}

bool MustChangePassword(const std::string& name) {
  auto age = PasswordAgeOf(name);
  return age && age->expired;
}

// Whether the account may use sudo; a failing test reads as no, but a test that could
// not run for the line of tools is an error.
Result<bool> SudoAllowed(const std::string& name) {
  ToolRun r = RunTool({"sudo", "-l", "-U", name});
  if (!r.status && r.status.error().Is(cmdutils::ErrToolsBusy)) return Fail(r.status.error());
  return r.status && ParseSudoList(r.out);
}

// The account's shadow entry; nullopt when it has none or it cannot be read.
std::optional<ShadowEntry> ReadShadow(const std::string& name) {
  std::vector<char> buf(4096);
  struct spwd sp {};
  struct spwd* found = nullptr;
  if (!LookUp(buf, [&](char* b, size_t n) { return ::getspnam_r(name.c_str(), &sp, b, n, &found); }) ||
      found == nullptr) {
    return std::nullopt;
  }
  return ShadowEntry{.password = sp.sp_pwdp != nullptr ? sp.sp_pwdp : "",
                     .lastChange = sp.sp_lstchg,
                     .maxDays = sp.sp_max,
                     .expireDay = sp.sp_expire};
}

// One member as the listing reports it; nullopt (with the warning) when its uid cannot
// be read; an error when one of its tools found no place to run (what it would have
// told is unknown, and must not read as "no").
Result<std::optional<PlatformUser>> Describe(const std::string& name) {
  PlatformUser u;
  u.Name = name;
  if (auto age = PasswordAgeOf(name)) {
    u.IsExpired = age->expired;
    u.ChangedPasswordAt = age->changedAt;
  } else if (age.error().Is(cmdutils::ErrToolsBusy)) {
    return Fail(age.error());
  }
  std::optional<PasswdEntry> entry = LookupPasswd(name);
  if (!entry) {
    Log().Warn("skipping user {}: unable to lookup uid", name);
    return std::optional<PlatformUser>();
  }
  u.Uid = entry->uid;
  auto admin = SudoAllowed(name);
  if (!admin) return Fail(admin.error());
  u.IsAdmin = *admin;
  std::optional<ShadowEntry> shadow = ReadShadow(name);
  if (shadow) {
    const LoginRefusal refusal = LoginRefusalOf(*shadow, floor<seconds>(system_clock::now()));
    u.LoginRefused = refusal.now;
    u.LoginRefusedFrom = refusal.from;
  }
  u.EntryDigest = EntryDigestOf(entry->home, entry->gecos, shadow ? std::optional(shadow->password) : std::nullopt);
  return std::optional<PlatformUser>(std::move(u));
}

Status RunStep(std::vector<std::string> argv) { return RunTool(std::move(argv)).status; }

void RollBack(const std::string& name) {
  if (auto st = RunStep({"sudo", "userdel", "-r", name}); !st) {
    Log().Warn("rollback user creation failed for user {}: {}", name, st.error());
  }
}

// What checking a password against a stored hash costs, spent for a name that is no
// account: pam_unix refuses such a name before it hashes anything, so without this the
// time of a refusal would tell which names exist. The library's default method and cost
// (those the system's password tools store) stand for the account's hash.
void SpendPasswordHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return;
  auto data = std::make_unique<struct crypt_data>();  // tens of kilobytes: not on the stack
  (void)::crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
}

// The password checks of the process, shared among their clients: each one's hash takes
// megabytes.
admission::FairTurnstile& PasswordChecks() {
  static admission::FairTurnstile checks({.slots = kPasswordChecksAtOnce,
                                          .max_waiting = kPasswordChecksWaiting,
                                          .share = kPasswordChecksOfOneClient,
                                          .share_waiting = kPasswordChecksWaitingOfOneClient});
  return checks;
}

// Says that checks were turned away, at most once every kBusyLogPeriod.
constexpr seconds kBusyLogPeriod{10};
void NoteTurnedAway() {
  static admission::TurnedAway turned_away(kBusyLogPeriod);
  if (auto n = turned_away.Note()) {
    Log().Warn(
        "too many password checks at once: {} turned away ({} may run and {} wait at once, {} and {} of one "
        "client)",
        *n, kPasswordChecksAtOnce, kPasswordChecksWaiting, kPasswordChecksOfOneClient,
        kPasswordChecksWaitingOfOneClient);
  }
}

// The PAM conversation: every hidden prompt gets the password, everything else the
// empty text. It also carries the delay PAM asks for after a refusal, which the check
// spends once it has left its slot.
struct Conversation {
  const std::string* password;
  microseconds refusal_delay{0};
};

// PAM's failure delay, taken over (PAM_FAIL_DELAY): PAM calls it at the end of
// pam_authenticate with the delay it computed instead of sleeping itself.
void NoteFailDelay(int status, unsigned delay_usec, void* data) {
  if (status == PAM_SUCCESS || data == nullptr) return;
  auto* conv = static_cast<Conversation*>(data);
  conv->refusal_delay = std::max(conv->refusal_delay, microseconds(delay_usec));
}

int Converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  if (n <= 0) return PAM_CONV_ERR;
  const auto* conv = static_cast<const Conversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: replies[i].resp = ::strdup(conv->password->c_str()); break;
      case PAM_PROMPT_ECHO_ON:
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: replies[i].resp = ::strdup(""); break;
      default:
        Log().Debug("unknown conversation style {}", msg[i]->msg_style);
        for (int k = 0; k < i; ++k) std::free(replies[k].resp);
        std::free(replies);
        return PAM_CONV_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

}  // namespace

std::vector<std::string> ParseGroupMembers(std::string_view out) {
  std::vector<std::string_view> fields = Split(out, ':');
  std::vector<std::string> members;
  if (fields.size() < 4 || TrimSpace(fields[3]).empty()) return members;
  for (std::string_view piece : Split(fields[3], ',')) {
    piece = TrimSpace(piece);
    if (!piece.empty()) members.emplace_back(piece);
  }
  return members;
}

Result<PasswordAge> ParsePasswordAge(std::string_view out) {
  for (std::string_view line : Split(out, '\n')) {
    if (line.find("Last password change") == line.npos) continue;
    size_t sep = line.find(": ");
    if (sep == line.npos) return Fail(Error::New("failed to extract last password change date"));
    std::string_view value = TrimSpace(line.substr(sep + 2));
    if (value == "password must be changed") return PasswordAge{.expired = true, .changedAt = std::nullopt};
    return PasswordAge{.expired = false, .changedAt = ParseChageDate(value)};
  }
  return Fail(Error::New("call chage command failed, err: no any line output"));
}

bool ParseSudoList(std::string_view out) { return out.find("not allowed to run sudo") == out.npos; }

// The maximum age from which chage shows none.
constexpr long kNoMaximumAge = 10000;

LoginRefusal LoginRefusalOf(const ShadowEntry& e, sys_seconds now) {
  const bool locked = e.password.starts_with('!') || e.password.starts_with('*');
  std::optional<sys_seconds> at;
  auto earliest = [&](long day) {
    const sys_seconds t{days(day)};
    if (!at || t < *at) at = t;
  };
  // pam_unix: expired once the day count reaches the expiry day; past its age once more
  // than the maximum of days went by since the last change. A maximum of 10000 days or
  // more means none, as chage shows it ("never").
  if (e.expireDay >= 0) earliest(e.expireDay);
  if (e.lastChange > 0 && e.maxDays >= 0 && e.maxDays < kNoMaximumAge) earliest(e.lastChange + e.maxDays + 1);
  LoginRefusal r;
  r.now = locked || (at && now >= *at);
  if (!r.now && at) r.from = at;
  return r;
}

std::string EntryDigestOf(std::string_view home, std::string_view gecos,
                          const std::optional<std::string>& password_hash) {
  // The fields come from C strings: a NUL parts them unambiguously. An unreadable
  // shadow entry is told apart from every password field.
  std::string fields;
  fields.append(home).push_back('\0');
  fields.append(gecos).push_back('\0');
  if (password_hash) {
    fields.append("s").append(*password_hash);
  } else {
    fields.append("-");
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (::EVP_Digest(fields.data(), fields.size(), sum, &len, ::EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

Status CheckName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find(':') != name.npos || HasLineBreakOrNul(name)) {
    return Fail(ErrInvalidUserName);
  }
  return {};
}

Status CheckPassword(std::string_view password) {
  if (HasLineBreakOrNul(password)) return Fail(ErrInvalidPassword);
  return {};
}

AuthResult LinuxPAM::Auth(std::string_view name, std::string_view password, const CheckClient& client) const {
  if (!CheckName(name) || !CheckPassword(password)) return AuthResult::kRefused;
  std::optional<admission::FairTurnstile::Pass> slot = PasswordChecks().Enter(
      client.key, steady_clock::now() + kPasswordCheckWait, {},
      client.gives_way ? admission::FairTurnstile::Line::kGivesWay : admission::FairTurnstile::Line::kBounded);
  if (!slot) {
    NoteTurnedAway();
    return AuthResult::kBusy;
  }
  const std::string user(name), secret(password);
  if (!LookupUid(user)) SpendPasswordHash(secret);
  Conversation data{&secret};
  const struct pam_conv conv{Converse, &data};
  pam_handle_t* h = nullptr;
  if (::pam_start("", user.c_str(), &conv, &h) != PAM_SUCCESS) return AuthResult::kRefused;
  void (*delay_fn)(int, unsigned, void*) = NoteFailDelay;
  (void)::pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay_fn));
  bool ok = false;
  int rc = ::pam_authenticate(h, 0);
  if (rc != PAM_SUCCESS) {
    Log().Warn("authentication failed: {}", ::pam_strerror(h, rc));
  } else if (rc = ::pam_acct_mgmt(h, 0); rc == PAM_NEW_AUTHTOK_REQD && MustChangePassword(user)) {
    // The password is right but must be changed: the login must still let the user
    // reach the password change, and it restricts exactly the accounts whose password
    // age reads "password must be changed". A password past its maximum age reads as a
    // date there, so PAM's refusal stands for it.
    ok = true;
  } else if (rc != PAM_SUCCESS) {
    Log().Warn("account management failed: {}", ::pam_strerror(h, rc));
  } else {
    ok = true;
  }
  ::pam_end(h, rc);
  // The slot is free for the next check while this one waits out PAM's delay.
  slot.reset();
  if (!ok && data.refusal_delay > microseconds::zero()) std::this_thread::sleep_for(data.refusal_delay);
  return ok ? AuthResult::kAccepted : AuthResult::kRefused;
}

Result<PlatformUser> LinuxPAM::CreateUser(std::string_view name_view, std::string_view password, bool nologin) const {
  if (auto st = CheckName(name_view); !st) return Fail(st.error());
  if (auto st = CheckPassword(password); !st) return Fail(st.error());
  const std::string name(name_view);
  if (auto st = RunStep({"sudo", "useradd", "-m", name}); !st) {
    Log().Warn("create user failed:{}\n", st.error());
    return Fail(st.error());
  }
  if (auto st = RunStep({"sudo", "usermod", "-aG", std::string(kGroup), name}); !st) {
    Log().Warn("assign user to orvel-edge group failed:{}\n", st.error());
    RollBack(name);
    return Fail(st.error());
  }
  if (auto st = UpdateUserNewPassword(name, password); !st) {
    Log().Warn("update create user password failed:{}\n", st.error());
    RollBack(name);
    return Fail(ErrChangePassword);
  }
  if (nologin) {
    if (auto st = RunStep({"sudo", "usermod", "-s", std::string(kNologinShell), name}); !st) {
      Log().Warn("set user login shell failed:{}\n", st.error());
      RollBack(name);
      return Fail(st.error());
    }
  }
  return GetUser(name);
}

Status LinuxPAM::DeleteUser(std::string_view name) const {
  if (auto st = CheckName(name); !st) return st;
  return RunStep({"sudo", "userdel", "-r", std::string(name)});
}

Result<std::vector<PlatformUser>> LinuxPAM::GetAllUsers() const {
  auto members = GroupMembers();
  if (!members) return Fail(members.error());
  std::vector<PlatformUser> users;
  for (const std::string& name : *members) {
    auto u = Describe(name);
    if (!u) return Fail(u.error());
    if (*u) users.push_back(std::move(**u));
  }
  return users;
}

Result<PlatformUser> LinuxPAM::GetUser(std::string_view name) const {
  auto members = GroupMembers();
  if (!members) return Fail(members.error());
  for (const std::string& member : *members) {
    if (member != name) continue;
    auto u = Describe(member);
    if (!u) return Fail(u.error());
    if (*u) return std::move(**u);
    // Left out of the listing: a later member of the same name cannot exist either.
    break;
  }
  return Fail(Errorf("user {} not found", name));
}

Result<std::optional<PlatformUser>> LinuxPAM::GetUserByUid(int64_t uid) const {
  auto members = GroupMembers();
  if (!members) return Fail(members.error());
  for (const std::string& member : *members) {
    // The listing reads the password age before the uid; only the uid decides here, so
    // the tools run for the one member that matches.
    if (LookupUid(member) != uid) continue;
    auto u = Describe(member);
    if (!u) return Fail(u.error());
    if (*u) return std::move(*u);
  }
  return std::optional<PlatformUser>();
}

bool LinuxPAM::IsAdmin(std::string_view name) const {
  if (!CheckName(name)) return false;
  return SudoAllowed(std::string(name)).value_or(false);
}

bool LinuxPAM::IsExist(std::string_view name) const {
  auto members = GroupMembers();
  if (!members) return false;
  for (const std::string& member : *members) {
    if (member == name) return LookupUid(member).has_value();
  }
  return false;
}

bool LinuxPAM::IsExpired(std::string_view name) const {
  if (!CheckName(name)) return false;
  auto age = PasswordAgeOf(std::string(name));
  return age && age->expired;
}

bool LinuxPAM::HasAccount(std::string_view name) const {
  if (HasLineBreakOrNul(name)) return false;
  return LookupUid(std::string(name)).has_value();
}

bool LinuxPAM::HasUid(int64_t uid) const {
  if (uid < 0 || uid > static_cast<int64_t>(std::numeric_limits<uid_t>::max())) return false;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (!LookUp(buf, [&](char* b, size_t n) { return ::getpwuid_r(static_cast<uid_t>(uid), &pw, b, n, &found); })) {
    return true;
  }
  return found != nullptr;
}

Status LinuxPAM::UpdateUserNewPassword(std::string_view name, std::string_view password) const {
  if (auto st = CheckName(name); !st) return st;
  if (auto st = CheckPassword(password); !st) return st;
  std::string line;
  line.reserve(name.size() + password.size() + 2);
  line.append(name).append(":").append(password).append("\n");
  ToolRun r = RunTool({"chpasswd"}, std::move(line));
  return r.status;
}

}  // namespace orvel::edge::osi::account
