// Fuzzes the extraction of uploaded and downloaded archives: the input is a tar or
// tar.gz stream, extracted four times into fresh directories: from a seekable file with
// plain bodies, from a pipe (where the peeked magic bytes must be handed back) with
// bodies in hexadecimal text, both with symbolic links refused, from a seekable file
// with links followed while they stay inside the target, and as a download is: from a
// reader handing out odd-sized pieces, gzip as the first byte says, links followed
// inside, special entries read past and missing parents made.
//
// Besides not crashing: nothing appears beside the target (it sits three levels below
// the scratch directory, so a "../" or a link that gets followed lands where it is
// seen), the target holds regular files, directories and links only, without set-ID
// bits, and the files together keep to the size limit. The dry run (CheckUntar) writes
// nothing, and an archive it passes, with files within the limit, extracts: an upload
// that deletes the old files after the dry run must not fail half-way.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "common/tar/archive.h"

namespace {

namespace fs = std::filesystem;
using orvel::fuzz::Require;

constexpr int64_t kMaxSize = 64 * 1024;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    Require(n > 0, "write of the input");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The input as a readable descriptor: a pipe, when it fits the pipe's buffer, else a
// memory file read from its start.
int InputFd(std::string_view data, bool pipe) {
  if (pipe && data.size() <= 60 * 1024) {
    int p[2];
    Require(::pipe2(p, O_CLOEXEC) == 0, "pipe");
    WriteAll(p[1], data);
    ::close(p[1]);
    return p[0];
  }
  int fd = ::memfd_create("untar-input", MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create");
  WriteAll(fd, data);
  Require(::lseek(fd, 0, SEEK_SET) == 0, "seek of the input");
  return fd;
}

// Whether `dir` holds exactly `name`, or nothing when `name` is empty.
bool HoldsOnly(const fs::path& dir, std::string_view name) {
  int count = 0;
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++count;
    found = found || e.path().filename() == name;
  }
  return name.empty() ? count == 0 : count == 1 && found;
}

void CheckExtracted(const fs::path& base) {
  const fs::path out = base / "a" / "b" / "out";
  Require(HoldsOnly(base, "a") && HoldsOnly(base / "a", "b"), "a file written outside the target");
  Require(HoldsOnly(base / "a" / "b", "out") || HoldsOnly(base / "a" / "b", ""), "a file written outside the target");
  if (!fs::exists(fs::symlink_status(out))) return;
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    struct stat st {};
    Require(::lstat(e.path().c_str(), &st) == 0, "lstat of an extracted path");
    Require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode), "an extracted special file");
    Require((st.st_mode & (S_ISUID | S_ISGID)) == 0, "an extracted set-ID bit");
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  Require(total <= static_cast<uint64_t>(kMaxSize), "extracted files over the size limit");
}

void Extract(std::string_view data, bool pipe, bool hex, orvel::tar::LinkPolicy links) {
  const fs::path base = fs::path(orvel::fuzz::ScratchDir()) / "x";
  fs::create_directories(base / "a" / "b");
  int fd = InputFd(data, pipe);
  // Failures are expected; what matters is where the bytes went.
  (void)orvel::tar::Untar(fd, (base / "a" / "b" / "out").string(),
                          {.hex = hex, .max_size = kMaxSize, .links = links});
  ::close(fd);
  CheckExtracted(base);
  std::error_code ec;
  fs::remove_all(base, ec);
  Require(!ec, "removal of the extracted tree");
}

void ExtractDownload(std::string_view data) {
  const fs::path base = fs::path(orvel::fuzz::ScratchDir()) / "x";
  fs::create_directories(base / "a" / "b");
  std::size_t pos = 0;
  const orvel::tar::Reader input = [&](char* buf, std::size_t n) -> orvel::Result<std::size_t> {
    const std::size_t take = std::min({n, std::size_t{777}, data.size() - pos});
    std::copy_n(data.data() + pos, take, buf);
    pos += take;
    return take;
  };
  const bool gzip = !data.empty() && static_cast<unsigned char>(data.front()) == 0x1f;
  (void)orvel::tar::Untar(input, gzip, (base / "a" / "b" / "out").string(),
                          {.max_size = kMaxSize,
                           .links = orvel::tar::LinkPolicy::kInside,
                           .skip_unsupported = true,
                           .parent_mode = 0700,
                           .entry_dir_modes = true});
  CheckExtracted(base);
  std::error_code ec;
  fs::remove_all(base, ec);
  Require(!ec, "removal of the extracted tree");
}

void CheckThenExtract(std::string_view data) {
  const fs::path base = fs::path(orvel::fuzz::ScratchDir()) / "c";
  fs::create_directories(base);
  const std::string target = (base / "out").string();
  int fd = InputFd(data, /*pipe=*/false);
  auto planned = orvel::tar::CheckUntar(fd, target);
  Require(HoldsOnly(base, ""), "the dry run wrote something");
  if (planned) {
    int64_t total = 0;
    for (const auto& f : *planned) total += f.size;
    Require(::lseek(fd, 0, SEEK_SET) == 0, "seek of the input");
    if (total <= kMaxSize) {
      orvel::Status st = orvel::tar::Untar(fd, target, false, kMaxSize);
      Require(static_cast<bool>(st), "an archive that passed the dry run failed to extract");
    }
  }
  ::close(fd);
  std::error_code ec;
  fs::remove_all(base, ec);
  Require(!ec, "removal of the checked tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Extract(input, /*pipe=*/false, /*hex=*/false, orvel::tar::LinkPolicy::kRefuse);
  Extract(input, /*pipe=*/true, /*hex=*/true, orvel::tar::LinkPolicy::kRefuse);
  Extract(input, /*pipe=*/false, /*hex=*/false, orvel::tar::LinkPolicy::kInside);
  ExtractDownload(input);
  CheckThenExtract(input);
  return 0;
}
