// Test helper: tar and tar.gz archives built entry by entry, with whatever entries a
// hostile sender might put in them (names that climb out, links, hard links, devices),
// for the tests of the archive helpers and of the resources that take uploads.
// Test-only; link PkgConfig::LIBARCHIVE.
//
//   std::string tgz = ArchiveBuilder(/*gzip=*/true).File("./info", "MODEL_NAME=X\n")
//                         .Symlink("l", "/etc").File("l/evil", "x").Finish();
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <gtest/gtest.h>

namespace orvel::tar::testutil {

// Makes archives with whatever entries a hostile sender might put in them.
class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(bool gzip = false) : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    if (gzip) archive_write_add_filter_gzip(a_);
    archive_write_set_bytes_per_block(a_, 0);
    archive_write_open(a_, &bytes_, nullptr, &ArchiveBuilder::Append, nullptr);
  }
  ~ArchiveBuilder() { archive_write_free(a_); }

  ArchiveBuilder& File(const std::string& name, const std::string& body, mode_t perm = 0644) {
    return Add(name, AE_IFREG, perm, body);
  }
  ArchiveBuilder& Dir(const std::string& name, mode_t perm = 0755) { return Add(name, AE_IFDIR, perm, ""); }
  ArchiveBuilder& Symlink(const std::string& name, const std::string& target) {
    return Add(name, AE_IFLNK, 0777, "", target);
  }
  ArchiveBuilder& Hardlink(const std::string& name, const std::string& target) {
    return Add(name, AE_IFREG, 0644, "", "", target);
  }
  // A device, pipe or socket entry (AE_IFCHR, AE_IFBLK, AE_IFIFO, ...).
  ArchiveBuilder& Special(const std::string& name, int type) { return Add(name, type, 0644, ""); }

  std::string Finish() {
    archive_write_close(a_);
    return bytes_;
  }

 private:
  ArchiveBuilder& Add(const std::string& name, int type, mode_t perm, const std::string& body,
                      const std::string& symlink = "", const std::string& hardlink = "") {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, static_cast<unsigned>(type));
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    if (!symlink.empty()) archive_entry_set_symlink(e, symlink.c_str());
    if (!hardlink.empty()) archive_entry_set_hardlink(e, hardlink.c_str());
    if (type == AE_IFCHR || type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    EXPECT_GE(archive_write_header(a_, e), ARCHIVE_WARN) << archive_error_string(a_);
    if (!body.empty()) archive_write_data(a_, body.data(), body.size());
    archive_entry_free(e);
    return *this;
  }
  static la_ssize_t Append(archive*, void* client, const void* buf, size_t n) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  archive* a_;
  std::string bytes_;
};

}  // namespace orvel::tar::testutil
