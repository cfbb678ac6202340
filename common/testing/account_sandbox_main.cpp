// orvel-account-sandbox [--group NAME]... -- PROGRAM ARG...
// Runs PROGRAM in a fresh account sandbox (account_sandbox.h): for scripts and
// end-to-end runs that need real OS accounts without touching the machine's own.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/account_sandbox.h"

int main(int argc, char** argv) {
  orvel::testutil::AccountSandboxOptions opts;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      opts.groups.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--group NAME]... -- PROGRAM ARG...\n", argv[0]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: %s [--group NAME]... -- PROGRAM ARG...\n", argv[0]);
    return 2;
  }
  if (auto why = orvel::testutil::EnterAccountSandbox(opts)) {
    std::fprintf(stderr, "orvel-account-sandbox: %s\n", why->c_str());
    return 1;
  }
  ::execvp(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "orvel-account-sandbox: %s: %s\n", argv[i + 1], std::strerror(errno));
  return 127;
}
