#include "orvel-edge/pkg/osi/security/general/krt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text_forms.h"
#include "common/jsonread.h"
#include "common/root.h"
#include "orvel-edge/internal/file/file.h"

namespace orvel::edge::osi::security::general {
namespace {

// The settings file's content; nullopt when there is no file.
Result<std::optional<std::string>> ReadSettingsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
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
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

nlohmann::ordered_json SecuritySetting::ToJson() const {
  nlohmann::ordered_json j;
  j["fileVerificationMode"] = fileVerificationMode ? nlohmann::ordered_json(*fileVerificationMode) : nullptr;
  return j;
}

Result<SecuritySetting> SecuritySetting::FromJson(const nlohmann::json& v) {
  SecuritySetting s;
  JsonRecord r(v, "SecuritySetting");
  r.Field("fileVerificationMode", [&s](const nlohmann::json& m) -> Status {
    if (!m.is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field SecuritySetting.fileVerificationMode of "
                         "type general.FileVerificationMode",
                         JsonTypeName(m)));
    }
    s.fileVerificationMode = m.get<std::string>();
    return {};
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return s;
}

Result<SecuritySetting> KRTProvider::GetSecuritySetting() const {
  auto text = ReadSettingsFile(RootPath(kSettingsPath));
  if (!text) return Fail(text.error());
  SecuritySetting s;
  if (*text && !(*text)->empty()) {
    auto doc = ParseJson(**text);
    if (!doc) return Fail(doc.error());
    auto read = SecuritySetting::FromJson(*doc);
    if (!read) return Fail(read.error());
    s = *std::move(read);
  }
  if (!s.fileVerificationMode) s.fileVerificationMode = std::string(kModeSignature);
  return s;
}

Status KRTProvider::SetSecuritySetting(const SecuritySetting& setting) const {
  auto current = GetSecuritySetting();
  if (!current) return Fail(current.error());
  const SecuritySetting& next = setting.fileVerificationMode ? setting : *current;
  const std::string path = RootPath(kSettingsPath);
  if (auto made = file::MkdirAll(path.substr(0, path.rfind('/')), 0700); !made) return made;
  return file::WriteFileAtomic(path, next.ToJson().dump(2), 0600);
}

}  // namespace orvel::edge::osi::security::general
