/*
 * Builds the boot banner as one string from a fixed drawing and the version passed in. The drawing
 * is a compile-time constant, so a call only formats and allocates the result.
 */
#include "orvel-edge/cmd/orvel-edge/logo.h"

#include <fmt/format.h>

namespace orvel::edge::cmd {

std::string Logo(std::string_view package_version) {
  // Each drawing line is 55 characters; the letters sit in cells 17 columns apart.
  static constexpr std::string_view kDrawing =
    "#    _____________       __________  ___        ___    \n"
    "#   /            /      /  ____   /  \\  \\      /  /    \n"
    "#  /____    ____/      /  /   /  /    \\  \\    /  /     \n"
    "#      /   /          /  /   /  /      \\  \\  /  /      \n"
    "#     /   /          /  /   /  /        \\  \\/  /       \n"
    "#    /   /          /  /___/  /          \\    /        \n"
    "#   /   /          /   __    /           /    \\        \n"
    "#  /   /          /___/ /___/           /  /\\  \\       \n"
    "# /   /              /_/               /  /  \\  \\      \n"
    "#/___/                                /__/    \\__\\     \n"
    "#~~~~~            ~~~~~~~~~          ~~~~~    ~~~~~    \n";
  // The leading newline gives the empty first line, and the drawing ends in its own newline: 1 +
  // 11 + 1 makes thirteen lines.
  return fmt::format("\n{}#       Version : {}\n", kDrawing, package_version);
}

}  // namespace orvel::edge::cmd
