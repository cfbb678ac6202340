// Downloads for the script and package commands: one file stored in a directory, or a
// tar archive (plain or gzip-compressed) unpacked into a directory while it arrives.
//
//   auto path = utils::DownloadFile(req.URL, dir);           // "<dir>/<last path element>"
//   if (!path) ... path.error().message() ...                // "bad status: 404 Not Found"
//   Status st = utils::DownloadFileUntar(req.URL, dir);
//
// HTTPS GET (plain HTTP only when `allow_http`, redirects included) with no proxy,
// redirects followed up to 10 in a row, servers verified against the system's roots
// and `extra_ca_file`. Every call bounds the
// bytes it receives, the bytes an archive unpacks, and its time (DownloadOptions); an
// archive entry never lands outside the target directory: names with "..", absolute
// names and paths through symbolic links that lead out are refused, and only regular
// files, directories and symbolic links are made (set-user-ID and set-group-ID bits
// dropped). A failure leaves what was written so far; callers download into fresh
// directories and remove them.
//
// Calls are independent and may run on several threads at once; each holds its caller's
// thread until the body is read. The process must ignore SIGPIPE (a server that hangs
// up while a request is written would otherwise end it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::utils {

struct DownloadOptions {
  // Bytes of the answer's body (the archive as sent, compressed or not).
  int64_t max_bytes = int64_t{2} << 30;
  // Bytes of the regular files that an archive unpacks, together.
  int64_t max_extract_bytes = int64_t{2} << 30;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer that receives nothing for this long ends.
  std::chrono::seconds stall_timeout = std::chrono::seconds(120);
  // The whole exchange, from connecting to the body's last byte.
  std::chrono::milliseconds total_timeout = std::chrono::hours(2);
  // PEM certificates trusted for HTTPS besides the system's roots; empty: none.
  std::string extra_ca_file{};
  // Plain "http" addresses are taken too, also as redirect targets; otherwise they fail
  // "unsupported URL scheme: http". For a site whose file server has no TLS.
  bool allow_http = false;
};

// Stores the body of a GET of `urlStr` in `directory` (which must exist) under the last
// element of the address's path ("downloaded_file" when that is empty, "." or ".."), with
// permissions 0700, and returns the file's path. A failed copy removes the file.
[[nodiscard]] Result<std::string> DownloadFile(std::string_view urlStr, const std::string& directory,
                                               const DownloadOptions& opts = {});

// Unpacks the tar archive that a GET of `urlStr` answers into `extractDir` (created with
// 0700 when missing), entry by entry as the body arrives. The body is gzip-compressed
// when the address's path ends in ".tar.gz" or ".tgz" or the answer's Content-Type
// contains "gzip". Hard links, devices, pipes and the like are read past.
[[nodiscard]] Status DownloadFileUntar(std::string_view urlStr, const std::string& extractDir,
                                       const DownloadOptions& opts = {});

// Fails unless the archive entry `filePath` lies at or below `extractDir` once cleaned
// lexically and with the symbolic links already below `extractDir` resolved: "path
// contains directory traversal: %s", "absolute paths not allowed: %s", "path escapes
// extract directory: %s".
[[nodiscard]] Status validateExtractPath(std::string_view filePath, const std::string& extractDir);

}  // namespace orvel::agent::utils
