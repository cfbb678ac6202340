// The floor under the pace of the daemon's answers that end (downloads, long lists,
// files: web::ServerOptions::answer_pace), as the profile's "httpServer" section tunes
// it for both of the daemon's servers:
//
//   web::ServerOptions o;
//   server::UseAnswerPace(o, edgef::defaultProfile().httpServer);
//
// A key the profile leaves out (or sets to 0 or less) keeps the server's own: 16 KiB a
// second, counted from 60 s of waiting for the client on. An audit export keeps its own
// pace, which the profile's "auditExport" section tunes.
#pragma once

#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::server {

// Sets `options.answer_pace` from `tuned` ("minPaceBytesPerSecond", "paceGraceSeconds"),
// a grace of more than a year read as a year.
void UseAnswerPace(web::ServerOptions& options, const edgef::HttpServerProfile& tuned);

}  // namespace orvel::edge::server
