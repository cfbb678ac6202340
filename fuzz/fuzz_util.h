// Helpers of the fuzz targets: a property check that fails the way a sanitizer does,
// and a scratch directory. Not thread-safe; the targets run one input at a time.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvel::fuzz {

// A property of the code under test that an input broke: reported, then abort(), which
// libFuzzer and the seed driver both take for a crash.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// A private directory for this process, made below $TMPDIR (else /tmp) on first use and
// removed with all it holds when the process exits normally.
inline const std::string& ScratchDir() {
  struct Dir {
    Dir() {
      const char* tmp = ::getenv("TMPDIR");
      path = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-fuzz-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  static Dir dir;
  return dir.path;
}

}  // namespace orvel::fuzz
