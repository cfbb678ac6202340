/*
 * Checks the loading of configuration files through real files on disk: each test writes JSON text
 * with the fixture, calls LoadConf and compares the record or the exact error message. The cases
 * cover defaults, a full file, the matching and repeating of keys, refused files and refused topic
 * characters. The last test runs ArgsInit in a child process, because on an error it ends the
 * process that calls it. Error texts are compared literally, so rewording a message in the loader
 * or the JSON reader breaks these tests.
 */
#include "tunvex/pkg/tunvex/config.h"

#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"

namespace orvel::tunvex {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // Each call takes the next number, conf0.json, conf1.json and so on, so a test can write several
  // files without one replacing another.
  std::string Write(const std::string& text) {
    const std::string path = dir_ / ("conf" + std::to_string(n_++) + ".json");
    testutil::WriteFile(path, text, 0600);
    return path;
  }
  testutil::ScratchDir dir_;
  int n_ = 0;
};

TEST_F(ConfigTest, MinimalClientFileLeavesEveryOtherValueZero) {
  auto c = LoadConf(Write(R"({"server":"broker:1883","group":"g","device":"d","token":"t","localAddr":":2222"})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->server, "broker:1883");
  EXPECT_EQ(c->group, "g");
  EXPECT_EQ(c->device, "d");
  EXPECT_EQ(c->token, "t");
  EXPECT_EQ(c->localAddr, ":2222");
  EXPECT_EQ(c->protocolVersion, "");  // MQTT 3.1
  EXPECT_FALSE(c->certificateOverTLS);
  EXPECT_EQ(c->clientID, "");
  // The record keeps the zero; the Effective functions supply the default at the point of use, 60
  // here and 32768 for the packet size.
  EXPECT_EQ(mqtt::EffectiveRetryInterval(c->retryInterval), 60);
  EXPECT_EQ(model::EffectiveMaxPacketSize(c->maxPacketSize), 32768);
  EXPECT_EQ(c->forwardAddr, "");
  // An absent key leaves the optional without a value, unlike "services": [], which gives an empty
  // list.
  EXPECT_FALSE(c->services.has_value());
  EXPECT_FALSE(c->childDevices.has_value());
}

TEST_F(ConfigTest, EveryKeyOfTheAgentsFile) {
  auto c = LoadConf(Write(R"({
    "protocolVersion": "3.1.1", "server": "mqtt.example:8883", "clientID": "cid", "keepAliveSec": 45,
    "certificateOverTLS": true, "userName": "u", "password": "p", "tlsVersion": "1.3",
    "insecureSkipVerify": true,
    "certificate": {"rootCaCertFile": "/r.pem", "caCertFile": "/c.pem", "caPkFile": "/k.pem", "pkPassword": "pw"},
    "retryInterval": -5, "mqttDebugEnable": true, "limitConnectionTimeMins": 60, "limitConnectionIdleTimeMins": 10,
    "group": "g", "device": "d", "token": "t", "maxPacketSize": 1, "status": "x", "model": "m",
    "services": [{"name": "ssh", "source": "22"}],
    "childDevices": [{"name": "c", "status": "s", "model": "cm", "virtual": true, "services": []}],
    "forwardAddr": "127.0.0.1:2200", "localAddr": "127.0.0.1:2222"})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->protocolVersion, "3.1.1");
  EXPECT_EQ(c->clientID, "cid");
  EXPECT_EQ(c->keepAliveSec, 45);
  EXPECT_TRUE(c->certificateOverTLS);
  EXPECT_EQ(c->userName, "u");
  EXPECT_EQ(c->password, "p");
  EXPECT_EQ(c->tlsVersion, "1.3");
  EXPECT_TRUE(c->insecureSkipVerify);
  EXPECT_EQ(c->certificate.rootCaCertFile, "/r.pem");
  EXPECT_EQ(c->certificate.caCertFile, "/c.pem");
  EXPECT_EQ(c->certificate.caPkFile, "/k.pem");
  EXPECT_EQ(c->certificate.pkPassword, "pw");
  // A negative interval counts as unset too: -5 is kept in the record and gives 60 when used.
  EXPECT_EQ(mqtt::EffectiveRetryInterval(c->retryInterval), 60);
  EXPECT_TRUE(c->mqttDebugEnable);
  EXPECT_EQ(c->limitConnectionTimeMins, 60);
  EXPECT_EQ(c->limitConnectionIdleTimeMins, 10);
  // The value is stored as written, however small; loading applies no lower bound.
  EXPECT_EQ(c->maxPacketSize, 1);
  EXPECT_EQ(c->status, "x");
  EXPECT_EQ(c->model, "m");
  ASSERT_TRUE(c->services.has_value());
  ASSERT_EQ(c->services->size(), 1u);
  EXPECT_EQ((*c->services)[0].name, "ssh");
  EXPECT_EQ((*c->services)[0].source, "22");
  ASSERT_TRUE(c->childDevices.has_value());
  ASSERT_EQ(c->childDevices->size(), 1u);
  EXPECT_TRUE((*c->childDevices)[0].virtual_);
  // The child's "services": [] has to arrive as a present, empty list, so both the presence and
  // the emptiness are checked.
  ASSERT_TRUE((*c->childDevices)[0].services.has_value());
  EXPECT_TRUE((*c->childDevices)[0].services->empty());
  EXPECT_EQ(c->forwardAddr, "127.0.0.1:2200");
}

// One document holds all the merging rules: keys match in either case, the later of two values
// wins, null keeps what was there, and unknown keys are skipped however deep their content is.
TEST_F(ConfigTest, NamesWithoutCaseLaterWinsNullChangesNothing) {
  auto c = LoadConf(Write(R"({"Token":"a","PROTOCOLVERSION":"3.1.1 ","rootCaCert":"/x.pem",
    "server":"s1","server":"s2","device":"d","device":null,
    "certificate":{"caCertFile":"/c.pem","pkPassword":null},"Certificate":{"caPkFile":"/k.pem"},
    "services":[{"name":"a"}],"services":null,"unknown":{"deep":[1,2,{"x":null}]}})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->token, "a");
  EXPECT_EQ(c->protocolVersion, "3.1.1 ");  // not exactly "3.1.1": MQTT 3.1
  // "rootCaCert" stands at the top level and is not a known key there, so it must not reach the
  // certificate record.
  EXPECT_EQ(c->certificate.rootCaCertFile, "");
  EXPECT_EQ(c->server, "s2");
  EXPECT_EQ(c->device, "d");
  // "certificate" and "Certificate" are the same key and fill one record, so the file name from
  // the first object survives the second.
  EXPECT_EQ(c->certificate.caCertFile, "/c.pem");
  EXPECT_EQ(c->certificate.caPkFile, "/k.pem");
  EXPECT_EQ(c->certificate.pkPassword, "");
  // The null after the list neither clears it nor counts as a wrong type.
  ASSERT_TRUE(c->services.has_value());
  EXPECT_EQ((*c->services)[0].name, "a");
}

// Each row is one way to fail, in the order of loading: opening, reading, parsing, decoding. In
// the trailing comma row the "}" is the 15th byte, so offsets count from one. 4294967296 is 2^32
// and fits no 32-bit number. The last row is 1048576 letters plus 13 bytes of JSON around them,
// 1048589 in all, just over the limit.
TEST_F(ConfigTest, InvalidFiles) {
  struct Case {
    std::string text;  // empty: use `path` as it is
    std::string path;
    std::string error;
  } cases[] = {
      {"", "", "open : no such file or directory"},
      {"", "/nonexistent/conf.json", "open /nonexistent/conf.json: no such file or directory"},
      {"", dir_.path(), "read " + dir_.path() + ": is a directory"},
      {" ", "", "unexpected end of JSON input"},
      {R"({"server":"x",})", "", "invalid character '}' at offset 15"},
      {R"({"maxPacketSize":"1024"})", "",
       "json: cannot read a text into field Configuration.maxPacketSize (a 32-bit whole number)"},
      {R"({"retryInterval":1.5})", "",
       "json: cannot read the number 1.5 into field Configuration.retryInterval (a 32-bit whole number)"},
      {R"({"keepAliveSec":4294967296})", "",
       "json: cannot read the number 4294967296 into field Configuration.keepAliveSec (a 32-bit whole number)"},
      {R"({"certificateOverTLS":"true"})", "",
       "json: cannot read a text into field Configuration.certificateOverTLS (a true/false value)"},
      {R"({"certificate":"x"})", "", "json: cannot read a text into field Configuration.certificate (an object)"},
      {R"({"certificate":{"pkPassword":5}})", "",
       "json: cannot read a number into field TLSCertificate.certificate.pkPassword (a text)"},
      {R"({"services":{}})", "", "json: cannot read an object into field Configuration.services (a list of objects)"},
      {R"({"childDevices":[{"services":[{"name":1}]}]})", "",
       "json: cannot read a number into field Service.childDevices.services.name (a text)"},
      {R"([1])", "", "json: cannot read an array into an object"},
      {R"({"server":")" + std::string(1 << 20, 'x') + R"("})", "", "read {}: file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // An empty text means that no file is written; the row with a single blank does write one, to
    // reach the parser with nothing to parse.
    const std::string path = c.text.empty() ? c.path : Write(c.text);
    auto got = LoadConf(path);
    // The text is cut to 80 characters because one row is over a megabyte long and would flood a
    // failure message.
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 80);
    std::string want = c.error;
    // The name of a written file is known only now, so a row that needs it in its message holds
    // "{}" in its place.
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got.error().message(), want) << c.text.substr(0, 80);
  }
  // The first wrong member decides, while the rest is still read.
  auto two = LoadConf(Write(R"({"maxPacketSize":"a","retryInterval":"b"})"));
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().message().find("maxPacketSize"), std::string::npos);
  // A bare null is a valid document that sets nothing. The empty group, device and token pass the
  // topic check, so loading succeeds.
  EXPECT_TRUE(LoadConf(Write("null")).has_value());
}

TEST_F(ConfigTest, TopicLevelsRefuseWildcardsSeparatorsAndControlCharacters) {
  for (const char* key : {"group", "device", "token"}) {
    // The length 3 is given because a string built from the literal alone would end at its NUL.
    // dump() escapes the characters below 0x20, so the file stays valid JSON and the refusal comes
    // from the topic check, not the parser.
    for (const std::string& bad :
         std::vector<std::string>{"a+b", "#", "a/b", std::string("a\0b", 3), "a\nb", "\x1f", "a\x7f"}) {
      nlohmann::json doc = {{"group", "g"}, {"device", "d"}, {"token", "t"}};
      doc[key] = bad;
      auto got = LoadConf(Write(doc.dump()));
      ASSERT_FALSE(got.has_value()) << key << " " << doc.dump();
      EXPECT_EQ(got.error().message(),
                std::string(key) + R"( must not hold "+", "#", "/", NUL or a control character)");
    }
  }
  // What topic levels may hold reads as it is: blanks, "_", "-", ".", UTF-8.
  auto ok = LoadConf(Write(R"({"group":"VRK_0.1","device":"dev 1-\u00e9","token":"t_o.k"})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->device, "dev 1-\xc3\xa9");
}

TEST_F(ConfigTest, ArgsInitEndsTheProcessWithStatusTwo) {
  const std::string log_path = dir_ / "log.txt";
  // The log line goes through a file because the parent does not see the child's variables. The
  // stream is a temporary, closed at the end of each statement, so the text is written out before
  // the process exits.
  const int status = testutil::RunInChild([&] {
    auto log = util::LogNew(true, [&](std::string_view line) {
                 std::ofstream(log_path, std::ios::app) << line;
               }).WithField("origin", "main");
    (void)ArgsInit("", log);
  });
  // Tells an exit from a death by signal; the status on the next line has a meaning only after an
  // exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string line = testutil::ReadFile(log_path);
  // Only the start and the end of the line are compared, leaving open what stands between the
  // level and the fields.
  EXPECT_TRUE(line.starts_with("[PANIC]")) << line;
  EXPECT_TRUE(line.ends_with(" - [origin:main] - invalid configuration, err: open : no such file or directory\n"))
      << line;

  auto log = util::LogNew(true, [](std::string_view) {});
  // The good path returns, so it can run in this process. A file with "group" alone is enough, as
  // ArgsInit does not ask for required keys.
  EXPECT_EQ(ArgsInit(Write(R"({"group":"g"})"), log).group, "g");
}

}  // namespace
}  // namespace orvel::tunvex
