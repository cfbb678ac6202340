// The daemon's upload spool: where its servers spool the file parts of uploads (below
// its temporary root) and the one budget of that disk that they share, and the answer
// that a route gives when what it makes of an upload cannot be written for want of room.
//
//   web::ServerOptions o;
//   server::UseUploadSpool(o, "internalServer");   // spool_dir, spool_check, spool_budget
//   ...
//   if (auto st = provider->Upload(...); !st) {
//     server::RefuseNoSpace(st.error());            // 507, without the path it names
//     throw server::HttpError(500, st.error().message());
//   }
//
// Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::server {

// The budget of the file system below the daemon's temporary root, made once: both of
// the daemon's servers spool there, and hold it together.
std::shared_ptr<web::SpoolBudget> UploadSpool();

// Spools `options`' uploads to `area` below the daemon's temporary root, never below a
// root that is no longer the process's own, within UploadSpool().
void UseUploadSpool(web::ServerOptions& options, std::string_view area);

// Throws 507 with web::ErrUploadNoSpace's text when `e` is a write that failed for want
// of room (ErrNoSpace, common/fs.h), so that a client hears that the device is full and
// never the path that the failure names; does nothing otherwise.
void RefuseNoSpace(const Error& e);

}  // namespace orvel::edge::server
