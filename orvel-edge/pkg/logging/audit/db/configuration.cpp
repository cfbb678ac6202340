#include "orvel-edge/pkg/logging/audit/db/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/jsonread.h"
#include "orvel-edge/internal/validation/record.h"

namespace orvel::edge::audit::db {

nlohmann::ordered_json Configuration::ToJson() const {
  nlohmann::ordered_json j;
  j["desiredDiskCacheSizeMB"] = desiredDiskCacheSizeMB;
  j["maxSizeMB"] = maxSizeMB;
  j["enableTimeToLive"] = enableTimeToLive;
  j["timeToLiveDay"] = timeToLiveDay;
  j["reachThresholdPolicy"] = reachThresholdPolicy;
  j["alertThreshold"] = alertThreshold;
  return j;
}

Result<Configuration> Configuration::Decode(const nlohmann::json& v, Configuration base) {
  JsonRecord r(v, "Configuration");
  r.Field("desiredDiskCacheSizeMB", base.desiredDiskCacheSizeMB)
      .Field("maxSizeMB", base.maxSizeMB)
      .Field("enableTimeToLive", base.enableTimeToLive)
      .Field("timeToLiveDay", base.timeToLiveDay)
      .Field("reachThresholdPolicy", base.reachThresholdPolicy)
      .Field("alertThreshold", base.alertThreshold);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return base;
}

Status Configuration::Validate() const {
  validation::Validation v("Configuration");
  v.Field("DesiredDiskCacheSizeMB", desiredDiskCacheSizeMB).Min(10);
  v.Field("TimeToLiveDay", timeToLiveDay).Min(1).Max(30);
  v.Field("ReachThresholdPolicy", reachThresholdPolicy).OneOf({kPolicyRotate});
  v.Field("AlertThreshold", alertThreshold).Min(50).Max(95);
  return v.Result();
}

Configuration DefaultConfiguration() { return Configuration{}; }

Result<std::optional<Configuration>> ReadConfiguration(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Configuration>();
    return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errorf("read {}: {}", path, ErrnoText(errno));
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    // The settings are a few hundred bytes; anything far larger is not them.
    if (text.size() > (1 << 20)) {
      ::close(fd);
      return Fail(Errorf("read {}: file too large", path));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal {} into Go value of type db.Configuration",
                                            JsonTypeName(*doc)));
  auto c = Configuration::Decode(*doc, Configuration{0, 0, false, 0, "", 0});
  if (!c) return Fail(c.error());
  if (auto st = c->Validate(); !st) return Fail(st.error());
  return std::optional(*c);
}

std::optional<Configuration> LoadConfiguration(const std::string& path) {
  auto c = ReadConfiguration(path);
  return c ? *c : std::nullopt;
}

Status SaveConfiguration(const std::string& path, const Configuration& c) {
  const std::string text = c.ToJson().dump();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A name of this write's own: concurrent writers never share (or truncate) a file.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", tmp, ErrnoText(errno)));
  auto fail = [&](std::string_view op, int err) {
    Error e = Errorf("{} {}: {}", op, tmp, ErrnoText(err));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  // mkostemp gives 0600 already; the file must end up 0600 whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (std::string_view left = text; !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("write", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself must survive a power cut before the write counts as done.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<int64_t> MaxSizeMBOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  unsigned __int128 block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  unsigned __int128 usable = (static_cast<unsigned __int128>(st.f_bavail) + (st.f_blocks - st.f_bfree)) * block;
  return static_cast<int64_t>(usable / 2'000'000) - 20;
}

}  // namespace orvel::edge::audit::db
