// The command line of the real program: help, version, the parser's refusals and the
// configuration errors of every mode.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"

namespace orvel::tunvex::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::ExpectInOrder;

// The code starts at -1, a status none of the tests expects, so a program that never started
// cannot pass for one that ended well.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs the built binary to its end and hands back its status and standard output. `args` leaves
// out the program name, which is put in front here. ORVEL_BUILD_DIR must be set, since a
// std::string cannot be made from the null that getenv gives otherwise.
Ran Tunvex(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/tunvex");
  auto p = Process::Start({.argv = std::move(args), .output = Process::Output::kSeparate});
  EXPECT_TRUE(p) << p.error().message();
  // EXPECT_TRUE records a failure but goes on, so this return keeps the lines below from using a
  // process that does not exist.
  if (!p) return {};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 30s});
  EXPECT_EQ(p->err(), "");  // everything goes to standard output
  return {e.exit_code, p->out()};
}

// An empty command line is accepted because the root takes zero or one subcommand; Execute then
// finds none parsed and prints the help with status 0.
TEST(TunvexCliTest, HelpAndVersion) {
  Ran r = Tunvex({});
  EXPECT_EQ(r.code, 0);
  ExpectInOrder(r.out, {"secure tunneling over MQTT", "device", "Run device Mode, forward source local port to MQTT",
                        "client", "Run client Mode", "check", "Run check Mode"});

  // The whole output is compared, so a banner or a log line around the version would fail here.
  // The text has to change together with VERSION.
  for (const char* flag : {"--version", "-v"}) {
    r = Tunvex({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "tunvex version 0.0.2-1749395611\n");
  }

  r = Tunvex({"device", "--help"});
  EXPECT_EQ(r.code, 0);
  ExpectInOrder(r.out, {"Run device Mode, forward source local port to MQTT", "-c,--conf", "configuration path"});
  EXPECT_EQ(r.out.find("Version:"), std::string::npos);  // no mode ran
}

// The cases are an unknown subcommand, an unknown option, an option without its value, an unknown
// option beside a good one, and `--conf` before any subcommand, where the root does not know it.
TEST(TunvexCliTest, RefusedCommandLinesEndWithStatus1) {
  const std::vector<std::vector<std::string>> cases = {
      {"nosuch"}, {"device", "--bogus"}, {"device", "--conf"}, {"check", "-x", "-c", "c.json"}, {"--conf", "c.json"},
  };
  for (const auto& args : cases) {
    Ran r = Tunvex(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << r.out;
    EXPECT_TRUE(r.out.starts_with("Error: ")) << r.out;
  }
}

// Here the parser accepts the line and the mode itself refuses the configuration, hence status 2
// and a banner ahead of the panic.
TEST(TunvexCliTest, InvalidConfigurationEndsEveryModeWithStatus2) {
  testutil::ScratchDir dir;
  // The number is quoted, which makes it a text, and that alone must stop the reading of the file.
  testutil::WriteFile(dir / "bad.json", R"({"server":"127.0.0.1:1","maxPacketSize":"32768"})", 0600);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      // No --conf: the empty path cannot be read.
      {{"device"}, "invalid configuration, err: open : no such file or directory"},
      {{"device", "-c", dir / "missing.json"}, "invalid configuration, err: open " + dir / "missing.json"},
      // Positional arguments are passed over.
      {{"device", "extra", "--conf", dir / "bad.json", "words"},
       "invalid configuration, err: json: cannot read a text into field "
       "Configuration.maxPacketSize (a 32-bit whole number)"},
      {{"client", "-c", dir.path()}, "invalid configuration, err: read " + dir.path() + ": is a directory"},
      {{"check", "--conf", dir / "bad.json"}, "invalid configuration, err: json: cannot read a text"},
  };
  for (const Case& c : cases) {
    Ran r = Tunvex(c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    // Only fragments are matched, so an expected error may stop early, as the one for missing.json
    // does after the path.
    ExpectInOrder(r.out, {"-=-=-", "   Version: 0.0.2-1749395611\n", "-=-=-", "[PANIC]", "[origin:main] - " + c.error});
  }
}

// "+" and "#" are MQTT wildcards and "/" separates topic levels, so a group, device or token
// holding one could change which topics are meant.
TEST(TunvexCliTest, TopicLevelsThatCouldReachOtherTopicsEndEveryModeWithStatus2) {
  testutil::ScratchDir dir;
  // Complete for every mode, so that only the refused level stops it.
  const std::string base = R"("server":"127.0.0.1:1","localAddr":"127.0.0.1:0")";
  // Each file is named after the key it spoils, which lets the loop below derive both the path and
  // the expected message from `key`.
  testutil::WriteFile(dir / "group.json", "{" + base + R"(,"group":"+","device":"d","token":"t"})", 0600);
  testutil::WriteFile(dir / "device.json", "{" + base + R"(,"group":"g","device":"#","token":"t"})", 0600);
  testutil::WriteFile(dir / "token.json", "{" + base + R"(,"group":"g","device":"d","token":"a\u0000b"})", 0600);
  // 1 << 20 is 1048576, the limit named in the message; one more byte is the smallest size to be
  // refused.
  testutil::WriteFile(dir / "big.json", std::string((1 << 20) + 1, ' '), 0600);
  for (const char* mode : {"device", "client", "check"}) {
    for (const char* key : {"group", "device", "token"}) {
      Ran r = Tunvex({mode, "-c", dir / (std::string(key) + ".json")});
      EXPECT_EQ(r.code, 2) << mode << " " << r.out;
      ExpectInOrder(r.out, {"[PANIC]", std::string("invalid configuration, err: ") + key +
                                           R"( must not hold "+", "#", "/", NUL or a control character)"});
    }
    Ran r = Tunvex({mode, "-c", dir / "big.json"});
    EXPECT_EQ(r.code, 2) << mode << " " << r.out;
    ExpectInOrder(r.out, {"[PANIC]", "invalid configuration, err: read " + dir / "big.json" +
                                         ": file is larger than 1048576 bytes"});
  }
}

// Status 2 comes from a mode that read its file, status 1 from the parser. In misspelt.json the
// unknown key "grup" draws no complaint of its own; what is reported is the absent "group".
TEST(TunvexCliTest, ClientAndCheckWithoutWhatTheyNeedSayWhatIsMissing) {
  testutil::ScratchDir dir;
  // Enough for check, not for client (no localAddr); nothing is connected.
  testutil::WriteFile(dir / "c.json", R"({"server":"127.0.0.1:1","group":"g","device":"d"})", 0600);
  testutil::WriteFile(dir / "none.json", R"({"group":"g","device":"d","localAddr":"127.0.0.1:0"})", 0600);
  testutil::WriteFile(dir / "misspelt.json", R"({"server":"127.0.0.1:1","grup":"g","device":"d"})", 0600);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string last;  // the end of the output
  } cases[] = {
      {{"client", "-c", dir / "c.json"}, 2, R"(invalid configuration, err: the key "localAddr" is missing or empty)"},
      {{"client", "-c", dir / "none.json"}, 2, R"(invalid configuration, err: the key "server" is missing or empty)"},
      {{"check", "-c", dir / "none.json"}, 2, R"(invalid configuration, err: the key "server" is missing or empty)"},
      {{"check", "-c", dir / "misspelt.json"}, 2, R"(invalid configuration, err: the key "group" is missing or empty)"},
      // The remote user's modes need a file: the parser says so, before any banner.
      {{"client"}, 1, "Error: --conf is required"},
      {{"check", "extra"}, 1, "Error: --conf is required"},
  };
  for (const Case& c : cases) {
    Ran r = Tunvex(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.last + "\n")) << r.out;
    // Connect logs lines with "MQTT" in them and the root help has the word too, so its absence
    // shows that neither was reached.
    EXPECT_EQ(r.out.find("MQTT"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace orvel::tunvex::cmd
