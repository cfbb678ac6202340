#include "orvel-edge/internal/server/upload_spool.h"

#include <string>

#include "common/fs.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/request.h"
#include "orvel-edge/pkg/edgef/process.h"

namespace orvel::edge::server {

std::shared_ptr<web::SpoolBudget> UploadSpool() {
  // The temporary root is made once for the process, so one budget serves for its life.
  static const auto budget = std::make_shared<web::SpoolBudget>(web::SpoolBudget::FreeBytesOf(edgef::TempRoot()));
  return budget;
}

void UseUploadSpool(web::ServerOptions& options, std::string_view area) {
  options.spool_dir = edgef::TempRoot() + "/" + std::string(area);
  options.spool_check = edgef::CheckTempRoot;
  options.spool_budget = UploadSpool();
}

void RefuseNoSpace(const Error& e) {
  if (e.Is(ErrNoSpace)) throw HttpError(507, web::ErrUploadNoSpace.message());
}

}  // namespace orvel::edge::server
