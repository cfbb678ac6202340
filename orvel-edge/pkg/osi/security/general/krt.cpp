/*
 * Keeps the verification mode in one JSON file below the root. A read goes from the file's text
 * through the parser and FromJson, and fills in "signature" only at the end, when no step gave a
 * mode. A write starts with such a read, so a damaged file is reported and left as it is.
 */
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

}  // namespace

nlohmann::ordered_json SecuritySetting::ToJson() const {
  nlohmann::ordered_json j;
  // An absent mode is written as null, so the member is there in either case.
  j["fileVerificationMode"] = fileVerificationMode ? nlohmann::ordered_json(*fileVerificationMode) : nullptr;
  return j;
}

Result<SecuritySetting> SecuritySetting::FromJson(const nlohmann::json& v) {
  SecuritySetting s;
  JsonRecord r(v, "SecuritySetting");
  r.Field("fileVerificationMode", [&s](const nlohmann::json& m) -> Status {
    if (!m.is_string()) {
      return Fail(FieldReadError(JsonTypeName(m), "SecuritySetting.fileVerificationMode", ValueKind::kText));
    }
    s.fileVerificationMode = m.get<std::string>();
    return {};
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return s;
}

Result<SecuritySetting> KRTProvider::GetSecuritySetting() const {
  auto text = file::ReadFileIfExists(RootPath(kSettingsPath));
  if (!text) return Fail(text.error());
  SecuritySetting s;
  // The outer check asks whether the file exists, the inner one whether it has content. Empty text
  // must skip the parser, which would refuse it.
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
  // Bound without a copy, to the caller's setting or to the one just read; both live until the
  // write is done. The mode is stored as given, even if it is none of the known ones.
  const SecuritySetting& next = setting.fileVerificationMode ? setting : *current;
  const std::string path = RootPath(kSettingsPath);
  if (auto made = file::MkdirAll(path.substr(0, path.rfind('/')), 0700); !made) return made;
  return file::WriteFileAtomic(path, next.ToJson().dump(2), 0600);
}

}  // namespace orvel::edge::osi::security::general
