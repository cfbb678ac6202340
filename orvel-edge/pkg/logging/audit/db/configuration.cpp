#include "orvel-edge/pkg/logging/audit/db/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::optional<Configuration> LoadConfiguration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = ParseJson(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  auto c = Configuration::Decode(*doc, Configuration{0, 0, false, 0, "", 0});
  if (!c || !c->Validate()) return std::nullopt;
  return *c;
}

Status SaveConfiguration(const std::string& path, const Configuration& c) {
  namespace fs = std::filesystem;
  std::string text = c.ToJson().dump();
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", tmp, ErrnoText(errno)));
  // The mode given to open is cut by the umask; the file must end up 0600 exactly.
  (void)::fchmod(fd, 0600);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errorf("write {}: {}", tmp, ErrnoText(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int synced = ::fsync(fd);
  int sync_errno = errno;
  if (::close(fd) != 0 || synced != 0) {
    Error e = Errorf("write {}: {}", tmp, ErrnoText(synced != 0 ? sync_errno : errno));
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("rename {}: {}", path, ErrnoText(errno));
    ::unlink(tmp.c_str());
    return Fail(e);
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
