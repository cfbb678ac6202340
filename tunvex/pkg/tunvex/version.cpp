/*
 * Formats the banner as one string, then writes it to standard output and flushes it.
 */
#include "tunvex/pkg/tunvex/version.h"

#include <cstdio>

#include <fmt/format.h>

namespace orvel::tunvex {
namespace {

constexpr const char* kRule = "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=";

// Raw literals keep the backslashes as drawn; each line feed therefore needs an ordinary literal
// beside them.
constexpr const char* kName =
    R"(   _____   _   _   _   _  __     __  _____  __  __)" "\n"
    R"(  |_   _| | | | | | \ | | \ \   / / | ____| \ \/ /)" "\n"
    R"(    | |   | | | | |  \| |  \ \ / /  |  _|    \  /)" "\n"
    R"(    | |   | |_| | | |\  |   \ V /   | |___   /  \)" "\n"
    R"(    |_|    \___/  |_| \_|    \_/    |_____| /_/\_\)" "\n";

}  // namespace

// kName ends with its own line feed, so the format adds none before the version.
std::string Banner() { return fmt::format("{}\n{}   Version: {}\n{}\n", kRule, kName, VERSION, kRule); }

void PrintBanner() {
  const std::string banner = Banner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);  // before the log lines, which bypass stdio
}

}  // namespace orvel::tunvex
