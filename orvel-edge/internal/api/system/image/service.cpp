#include "orvel-edge/internal/api/system/image/service.h"

#include <time.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"
#include "orvel-edge/pkg/osi/system/image/krt.h"

namespace orvel::edge::api::image {
namespace {

namespace img = osi::image;

// "20250305T140307Z": the local time, although the letter says otherwise.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// The file name's text from its last dot on ("" without a dot).
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A form part with its stored name, or nullopt when it can't be read; 400 for a name
// that is not a file name or lacks `extension`.
std::optional<img::ImagePart> Part(const web::Context& c, std::string_view field, std::string_view extension,
                                   const std::string& stamp) {
  auto file = c.req.FormFile(field);
  if (!file) return std::nullopt;
  const std::string& name = (*file)->filename;
  if (auto st = validation::ValidateFileName(name); !st) throw server::HttpError(400, st.error().message());
  if (Extension(name) != extension) throw server::HttpError(400, fmt::format("file extension must be {}", extension));
  return img::ImagePart{.filename = fmt::format("orvel-edge-{}-{}", stamp, name), .size = (*file)->size,
                        .path = (*file)->path};
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const img::Provider> provider,
                 std::shared_ptr<const osi::deviceinfo::Provider> device)
    : root_(root), provider_(std::move(provider)), device_(std::move(device)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.POST("/install", [this](web::Context& c) { install(c); });
  return {};
}

void Service::install(web::Context& c) {
  const std::string partition = c.req.Query("partition").value_or("");
  if (partition.empty()) throw server::HttpError(400, "missing partition name");
  if (!partition.ends_with("p1")) throw server::HttpError(400, "only support partition p1 for image installation");
  // It becomes an argument of the interface manager and of the boot manager.
  if (auto st = validation::ValidateArgName(partition); !st) throw server::HttpError(400, st.error().message());
  auto device = device_->GetInfo();
  if (!device) throw server::HttpError(500, device.error().message());
  const std::string stamp = Stamp();

  img::ImageSet set;
  auto file = c.req.FormFile("file");
  if (!file && file.error().Is(web::ErrMissingFile)) throw server::HttpError(400, "missing 'file' in form-data");
  set.Image = Part(c, "file", ".img", stamp);
  set.Binary = Part(c, "checksum", ".bin", stamp);
  set.Signed = Part(c, "signature", ".signed", stamp);
  if (!set.Image) throw server::HttpError(400, "missing image file");
  if (device->secureBoot == "enabled" && !set.Signed) {
    throw server::HttpError(400, "secure boot is enabled, but no signature file provided");
  }
  if (device->secureBoot == "disabled" && !set.Binary) {
    throw server::HttpError(400, "secure boot is disabled, but no integrity file provided");
  }

  if (auto st = provider_->Upload(set, partition); !st) {
    const Error& err = st.error();
    if (err.Is(img::ErrPartitionNotMounted)) throw server::HttpError(409, "partition not mounted, please mount it first");
    if (err.Is(img::ErrPartitionNotFound)) {
      throw server::HttpError(400, "partition not found, please check the partition name");
    }
    if (err.Is(img::ErrPartitionNotAllowed)) {
      throw server::HttpError(400, "partition not allowed, do not specify system partition");
    }
    // A copy that found no room says so, not where it wrote.
    server::RefuseNoSpace(err);
    throw server::HttpError(500, err.message());
  }
  if (auto st = provider_->Install(set, partition); !st) throw server::HttpError(500, st.error().message());
  c.res.Json(200, {{"message", "upload and auto install successfully, please reboot the system"}});
}

// An install decides by the secure-boot state, so it reads the identity afresh rather than
// the copy the readers keep: installs are rare, and the decision must see the device as it is.
std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<img::KRTProvider>(),
                                   std::make_shared<osi::deviceinfo::KRT3Provider>());
}

}  // namespace orvel::edge::api::image
