// The general back-end of the KRT3 platform: "reboot", and the upload directories
// below the daemon's temporary root, "<TempRoot>/system/general/general-<digits>"
// (mode 0700), one per upload, removed when the upload fails or its run ends.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "orvel-edge/pkg/osi/system/general/interface.h"

namespace orvel::edge::osi::general {

// The directory that holds the upload directories.
std::string UploadArea();

// Removes the upload directory `dir` with everything in it; a path that is not an
// upload directory (a direct child of UploadArea named "general-...") is left alone.
void RemoveUploadDir(const std::string& dir);

// What a bundle may unpack to when the profile sets nothing: 1 GiB.
inline constexpr int64_t kDefaultMaxBundleBytes = int64_t{1} << 30;

// The bound of a bundle's unpacked size that the profile sets ("uploadAndExecute",
// "maxBundleSizeMB"), else kDefaultMaxBundleBytes.
int64_t MaxBundleBytesFromProfile();

class KRTProvider final : public Provider {
 public:
  // `max_bundle_bytes` bounds what a bundle unpacks to, besides the free space.
  explicit KRTProvider(int64_t max_bundle_bytes = kDefaultMaxBundleBytes) : max_bundle_bytes_(max_bundle_bytes) {}

  // "invalid userdata type, expected string"; the program's "open <path>: ...",
  // "<path>: not a regular file" or "chmod <path>: ..."; "failed to execute %s: %v" with
  // the runner's error ("exit status 3", "context deadline exceeded").
  task_manager::TaskOutput Execute(const Context& ctx, const task_manager::UserData& userdata) const override;
  // The runner's error: "exec: \"reboot\": executable file not found in $PATH",
  // "exit status 1".
  [[nodiscard]] Status Reboot() const override;
  // Errors: the upload directory's or the file's, from the file system ("mkdir ...",
  // "open ...", "write ..."); the directory is gone then.
  [[nodiscard]] Result<std::string> Upload(int input, const std::string& filename) const override;
  // The extraction is capped at the bound and at the upload directory's free space.
  // Errors: the extractor's, wrapping tar::ErrArchiveRefused, with paths below the
  // upload directory ("illegal file path: ../x", "uncompressed size exceeds max size: ...");
  // "file format invalid: run file not found in tar" and "file format invalid: run is
  // not a regular file" (a link, directory or other kind), both wrapping
  // ErrFileFormatInvalid. The directory is gone after any failure.
  [[nodiscard]] Result<std::string> UploadTar(int input, const std::string& filename) const override;

 private:
  // A new upload directory.
  [[nodiscard]] Result<std::string> createTempDir() const;

  int64_t max_bundle_bytes_;
};

}  // namespace orvel::edge::osi::general
