// Image install: a system image uploaded with its integrity or signature file is
// written into the root of a data partition's mount point, and the boot manager is
// asked to install it automatically at the next boot. Nothing is kept between calls.
//
//   image::ImageSet set{.Image = image::ImagePart{...}};
//   image::KRTProvider p;
//   if (auto st = p.Upload(set, "SDp1"); !st) ...;     // writes the files
//   if (auto st = p.Install(set, "SDp1"); !st) ...;    // the boot manager's set-up
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace orvel::edge::osi::image {

// Refusals of the named partition, wrapped as "%w for <name>".
inline const Error ErrPartitionNotMounted = Error::New("partition not mounted");
inline const Error ErrPartitionNotFound = Error::New("partition not found");
inline const Error ErrPartitionNotAllowed = Error::New("partition not allowed");

// One uploaded file: its stored name ("orvel-edge-<stamp>-<client's name>"), size and
// the spooled content.
struct ImagePart {
  std::string filename;
  uint64_t size = 0;
  std::string path;
};

struct ImageSet {
  std::optional<ImagePart> Image{};   // "file", *.img
  std::optional<ImagePart> Binary{};  // "checksum", *.bin: the integrity file
  std::optional<ImagePart> Signed{};  // "signature", *.signed
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Sets the automatic install of the written image up with the boot manager.
  [[nodiscard]] virtual Status Install(const ImageSet& set, const std::string& partition) const = 0;
  // Writes the present parts, image first, into the partition's mount point.
  [[nodiscard]] virtual Status Upload(const ImageSet& set, const std::string& partition) const = 0;
};

}  // namespace orvel::edge::osi::image
