/*
 * Works out the local port a service may be tunnelled to, writes the tunnel's configuration file
 * and reads the sessions back from the directory of those files. The list comes from the file
 * names alone, not from their content: ConfPath joins token and service with "_" and Walk splits
 * them again, so the two must change together. Nothing is kept between calls. Refusals and write
 * errors are returned as values, while a directory that cannot be read just gives fewer entries.
 */
#include "remote-agent-sdk/internal/agent/remoteconnect/session_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/jsonwrite.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"

namespace orvel::sdk::agent::remoteconnect {

namespace {

// The integer a metric value holds, of any integer kind; nullopt for other kinds.
std::optional<std::int64_t> IntegerOf(const metric::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++; without this exclusion `true` would be read as port 1.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // Only an unsigned 64-bit value can exceed the signed range. Cast directly, 2^63 would
          // turn negative.
          if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            // Above the signed range it is no port either; keep it positive.
            if (x > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
          }
          return static_cast<std::int64_t>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}

ServicePort SshPort(const MetricValueFunc& metricValue) {
  // An empty function counts as SSH being disabled, so the second call below is reached only with
  // a function that can be called.
  std::optional<metric::Value> enable = metricValue ? metricValue(std::string(kSshEnableMetric)) : std::nullopt;
  const bool* on = enable ? std::get_if<bool>(&*enable) : nullptr;
  if (on == nullptr || !*on) return {400, 0, ErrSshServerDisable};
  std::optional<metric::Value> port = metricValue(std::string(kSshPortMetric));
  std::optional<std::int64_t> p = port ? IntegerOf(*port) : std::nullopt;
  if (!p) return {400, 0, ErrSshServerPortNotSet};
  // Zero is let through; -1 is refused with its value in the message.
  if (*p < 0) return {400, 0, Errorf("sshserver port is invalid, port:{}", *p)};
  // No upper bound is checked; the tunnel refuses what no TCP port can be. Beyond the
  // range of an int it is cut to the largest, which no service listens on.
  return {200, static_cast<int>(std::min<std::int64_t>(*p, INT32_MAX)), std::nullopt};
}

// Adds the path's own name before looking inside, so a directory may be listed as a session too,
// ahead of its content.
void Walk(const std::filesystem::path& p, int depth, std::vector<Session>& out) {
  std::string name = p.filename().string();
  // Searches from the start after each removal, since a removal can form a new match:
  // "x_y.j.jsonson" becomes "x_y.json" and then "x_y".
  for (size_t at; (at = name.find(".json")) != std::string::npos;) name.erase(at, 5);
  // Split at the last "_": a token may hold "_", a service name never does.
  const size_t sep = name.rfind('_');
  // For "tok1_ssh" the split is at 4: token "tok1", service "ssh".
  if (sep != std::string::npos) out.push_back({.Service = name.substr(sep + 1), .Token = name.substr(0, sep)});
  std::error_code ec;
  // Symbolic links are listed but not followed, and the depth is bounded.
  if (depth >= 32 || !std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) return;
  // Collected first and sorted below, because a directory is read in no fixed order.
  std::vector<std::filesystem::path> entries;
  // Errors go to `ec` instead of being thrown; one ends the loop and keeps the entries read so
  // far.
  for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& e : entries) Walk(e, depth + 1, out);
}

}  // namespace

// Names are compared exactly, so "SSH" is invalid.
ServicePort GetServicePort(const MetricValueFunc& metricValue, std::string_view service) {
  if (service == "ssh") return SshPort(metricValue);
  if (service == "http" || service == "https") return {400, 0, Errorf("{} is disable", service)};
  return {400, 0, Errorf("invalid service name:{}", service)};
}

std::string TunnelConfText(const TunnelSettings& s) {
  // The prefix joins the file name without a separator: "a_" gives "a_device.key".
  const std::string certs = s.cert_dir + "/" + s.cert_name;
  // The ordered type keeps the keys as written here; the plain one would sort them.
  nlohmann::ordered_json c = {
      {"server", fmt::format("{}:{}", s.broker_host, s.broker_port)},
      {"group", kTunnelGroup},
      {"device", s.device_id},
      {"token", s.token},
      {"certificateOverTLS", true},
      {"insecureSkipVerify", true},
      {"certificate",
       {{"rootCaCertFile", certs + std::string(kDeviceCAName)},
        {"caCertFile", certs + std::string(kDeviceCertName)},
        {"caPkFile", certs + std::string(kDeviceKeyName)}}},
      {"forwardAddr", fmt::format("127.0.0.1:{}", s.forward_port)},
      {"limitConnectionTimeMins", 60},
      {"limitConnectionIdleTimeMins", 10},
      {"retryInterval", 30},
  };
  return JsonMarshal(c);
}

// The token goes in unchanged, so one holding "/" has to be refused by the caller.
std::string ConfPath(std::string_view dir, std::string_view token, std::string_view service) {
  return fmt::format("{}/{}_{}.json", dir, token, service);
}

Status WriteConfFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  // An existing file keeps its mode on open: narrow it as well.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(Errorf("chmod {}: {}", path, ErrnoText(errno)));
  // write() may take fewer bytes than asked for, so it goes on from `done`; a call interrupted by
  // a signal is repeated.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("write {}: {}", path, ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::vector<Session> ListSessions(const std::string& dir) {
  std::vector<Session> out;
  std::error_code ec;
  // Walk looks at the directory's own name too: without this check a missing "a_b" would be listed
  // as a session.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return out;
  Walk(dir, 0, out);
  return out;
}

std::string SessionsJSON(const std::vector<Session>& sessions) {
  // Made an array explicitly, so that no sessions give "[]" and not "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Session& s : sessions) {
    list.push_back({{"enable", s.Enable},
                    {"type", s.Type},
                    {"service", s.Service},
                    {"token", s.Token},
                    {"maxConnectionTime", s.MaxConnectionTime}});
  }
  return JsonMarshal(list);
}

std::vector<metric::Metric> GetRemoteSessionMetrics(const std::string& dir) {
  return {metric::Metric{.Name = std::string(kSessionsMetric),
                         .Type = "string",
                         .Value = SessionsJSON(ListSessions(dir)),
                         .Timestamp = proto::CurrentTimestamp()}};
}

}  // namespace orvel::sdk::agent::remoteconnect
