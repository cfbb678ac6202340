/*
 * Runs the version tool and the boot manager one after the other and joins their JSON into one
 * Info. Either failure ends the read with an error, so a caller never sees half a record.
 * KeptKRTProvider puts a process-wide kept result in front of that read, and ForgetKeptImage
 * empties it so that the next read runs both tools again.
 */
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"

#include "common/jsonread.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::imageinfo {
namespace {

constexpr int kToolTimeoutSeconds = 10;

// The reader and ForgetKeptImage must reach this same object, else forgetting would change
// nothing. A function-local static is built on first use, which the language makes safe between
// threads.
admission::KeptResult<Info>& KeptImage() {
  static admission::KeptResult<Info> kept;
  return kept;
}

// An absent text becomes null instead of a missing key, so the record has the same keys whatever
// was read; an empty text stays "".
nlohmann::ordered_json OptionalText(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"imageVersion", info.imageVersion},
          {"optionCode", info.optionCode},
          {"krtVersion", info.krtVersion},
          {"buildDate", info.buildDate},
          {"bootloaderVersion", OptionalText(info.bootloaderVersion)},
          {"biosVersion", OptionalText(info.biosVersion)}};
}

Status ReadJson(const nlohmann::json& v, OvVerInfo& out) {
  return JsonRecord(v, "OvVerInfo")
      .Field("imageVersion", out.imageVersion)
      .Field("optionCode", out.optionCode)
      .Field("krtVersion", out.krtVersion)
      .Field("buildDate", out.buildDate)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, VersionInfo& out) {
  return JsonRecord(v, "VersionInfo").Field("version", out.version).Finish();
}

Result<Info> KRTProvider::GetInfo() const {
  auto image = cmdutils::FetchJSON<OvVerInfo>({"ov-ver", "-A", "-J"}, kToolTimeoutSeconds);
  if (!image) return Fail(image.error());
  // No record without the boot loader's version, even though the image was read.
  auto boot = cmdutils::FetchJSON<VersionInfo>({"ov-boot-mgmt", "info", "ver", "-J"}, kToolTimeoutSeconds);
  if (!boot) return Fail(boot.error());

  Info info;
  info.imageVersion = image->imageVersion;
  info.optionCode = image->optionCode;
  info.krtVersion = image->krtVersion;
  info.buildDate = image->buildDate;
  // biosVersion is left unset, so ToJson writes it as null.
  info.bootloaderVersion = boot->version;
  return info;
}

Result<Info> KeptKRTProvider::GetInfo() const {
  return KeptImage().Get([] { return KRTProvider().GetInfo(); });
}

void ForgetKeptImage() { KeptImage().Forget(); }

}  // namespace orvel::edge::osi::imageinfo
