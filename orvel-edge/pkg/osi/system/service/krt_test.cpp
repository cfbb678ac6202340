// The allow-list back-end against the systemctl stand-in: which files make the list,
// which listed units exist, the records systemd's answers make, and the commands a
// change runs (from the stand-in's call log).
#include "orvel-edge/pkg/osi/system/service/krt.h"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/root.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::service {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Names come back in file order with nothing sorted or merged, as that is left to ReadAllowList.
// The third case shows that trimming comes before the "#" test: an indented remark and a line of
// blanks both vanish, leaving "ssh". The fourth has no final line feed, so its last name must
// still be returned.
TEST(ParseAllowListTest, OneNamePerLineTakenWhole) {
  struct Case {
    std::string content;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"ssh\nnginx.service\n", {"ssh", "nginx.service"}},
      {"  ssh\t\r\n\n   \n\t# remark\n#nginx\n", {"ssh"}},
      // Nothing of a line but its ends is interpreted.
      {"app # remark\nx y", {"app # remark", "x y"}},
      {"getty@tty1.service", {"getty@tty1.service"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAllowList(c.content), c.names) << c.content;
}

class ServiceProviderTest : public ::testing::Test {
 protected:
  // One unit is enabled and active, one neither, and one "static", a boot state that is not
  // "enabled" and must therefore read as false.
  ServiceProviderTest() {
    Units({{"ssh.service", "enabled", "active", "OpenBSD Secure Shell server"},
           {"nginx.service", "disabled", "inactive", "A web server"},
           {"app.service", "static", "active", "An app"}});
  }

  struct Unit {
    std::string name, enabled, active, description;
  };
  // Builds the whole state from an empty object, so a unit left out of `units` becomes unknown,
  // and a repeated call undoes what earlier change commands did.
  void Units(const std::vector<Unit>& units) const {
    nlohmann::json state = nlohmann::json::object();
    for (const Unit& u : units) {
      state[u.name] = {{"enabled", u.enabled}, {"active", u.active}, {"description", u.description}};
    }
    dev_.WriteFile("/platform/systemctl/units.json", state.dump());
  }
  // A file below the allow-list directory.
  void List(const std::string& rel, std::string_view content) const {
    dev_.WriteFile(std::string(kServicesDir) + "/" + rel, content);
  }
  std::string Path(const std::string& rel) const { return dev_.Path(std::string(kServicesDir) + "/" + rel); }
  // The change commands run so far; the log starts afresh.
  std::vector<std::string> Changes() const {
    // Reading has a side effect: the log is deleted afterwards, so a second call returns only what
    // ran in between. The verb must directly follow "systemctl ", which keeps queries such as
    // "systemctl is-enabled ssh" out of the result.
    std::vector<std::string> out;
    for (const std::string& call : dev_.Calls()) {
      for (const char* verb : {"enable", "disable", "start", "stop"}) {
        if (call.starts_with(std::string("systemctl ") + verb + " ")) out.push_back(call);
      }
    }
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
    return out;
  }
  static std::vector<std::string> Names(const std::vector<Info>& infos) {
    std::vector<std::string> out;
    for (const Info& i : infos) out.push_back(i.name);
    return out;
  }

  // Must stay declared before provider_: members are initialised in declaration order, and
  // RootPath is evaluated while provider_ is built, when the device has to exist already.
  SimDevice dev_;
  KRTProvider provider_{RootPath(kConfigPath), RootPath(kCustomPath)};
};

TEST_F(ServiceProviderTest, FilesThatMakeTheList) {
  // A key ending in "/" makes a directory, any other key a file with the given content. The map
  // yields keys in byte order, so "sub.list/" is created before "sub.list/x.list" below it.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // below the allow-list directory; "/" ending: a directory
    std::vector<std::string> listed;
  } cases[] = {
      {"neither the main list nor the drop-ins", {}, {}},
      {"main list alone", {{"services.list", "ssh\nnginx\n"}}, {"nginx", "ssh"}},
      {"drop-ins alone, in byte order whatever the files' order",
       {{"services.list.d/b.list", "ssh\n"}, {"services.list.d/a.list", "nginx\n"}},
       {"nginx", "ssh"}},
      {"one unit in the main list and a drop-in counts once",
       {{"services.list", "ssh\n"}, {"services.list.d/extra.list", "ssh\napp\n"}},
       {"app", "ssh"}},
      {"other names and directories among the drop-ins are not read",
       {{"services.list.d/extra.conf", "nginx\n"},
        {"services.list.d/sub.list/", ""},
        {"services.list.d/sub.list/x.list", "nginx\n"},
        {"services.list.d/UPPER.LIST", "nginx\n"},
        {"services.list.d/ok.list", "ssh\n"}},
       {"ssh"}},
      {"comments, blank lines and remarks", {{"services.list", "   # ssh\n\n\t\nnginx # web\n ssh \n"}},
       {"nginx # web", "ssh"}},
  };
  for (const Case& c : cases) {
    // Without this, files of an earlier case would still be there and add their names to the next
    // one.
    std::filesystem::remove_all(dev_.Path(std::string(kServicesDir)));
    for (const auto& [rel, content] : c.files) {
      if (rel.ends_with("/")) {
        std::filesystem::create_directories(Path(rel));
      } else {
        List(rel, content);
      }
    }
    // Calls the free function instead of the provider, so systemctl is not asked and names that
    // are no units, such as "nginx # web", can be expected.
    auto listed = ReadAllowList(RootPath(kConfigPath), RootPath(kCustomPath));
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().message();
    EXPECT_EQ(*listed, c.listed) << c.what;
  }
}

TEST_F(ServiceProviderTest, UnreadableFilesFailTheWholeList) {
  // A drop-in "directory" that cannot be listed.
  List("services.list", "ssh\n");
  // Writes a regular file where the drop-in directory belongs: stat finds it, then opendir fails.
  // The readable main list does not rescue the call.
  List("services.list.d", "ssh\n");
  auto infos = provider_.GetInfos();
  ASSERT_FALSE(infos);
  EXPECT_EQ(infos.error().message(), "failed to get services: open " + Path("services.list.d") + ": not a directory");

  // A ".list" entry that is a link to a directory is read, and fails.
  std::filesystem::remove(Path("services.list.d"));
  // "real" lacks the ".list" ending and is skipped, which leaves the link as the only drop-in.
  // lstat reports the link itself, not the directory behind it, so the entry is kept and the later
  // read fails.
  std::filesystem::create_directories(Path("services.list.d/real"));
  std::filesystem::create_directory_symlink(Path("services.list.d/real"), Path("services.list.d/link.list"));
  auto one = provider_.GetInfoByName("ssh");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "failed to get services: read " + Path("services.list.d/link.list") + ": is a directory");
  // SetInfo reads the list through the same AllowList before it looks at the unit, hence the
  // identical message.
  EXPECT_EQ(provider_.SetInfo({.name = "ssh", .active = false}).error().message(), one.error().message());
}

TEST_F(ServiceProviderTest, RecordsOfListedUnitsThatExist) {
  // Deliberately not in byte order: the records below must come back as app.service, nginx, ssh.
  List("services.list", "ssh\nnginx\napp.service\nghost\n");
  auto infos = provider_.GetInfos();
  ASSERT_TRUE(infos) << infos.error().message();
  // "ghost" is unknown to systemd: no record. Only "enabled" counts as enabled.
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const Info& i : *infos) got.push_back(i.ToJson());
  EXPECT_EQ(got.dump(),
            R"([{"name":"app.service","description":"An app","active":true,"enabled":false},)"
            R"({"name":"nginx","description":"A web server","active":false,"enabled":false},)"
            R"({"name":"ssh","description":"OpenBSD Secure Shell server","active":true,"enabled":true}])");
  // Four systemctl runs per record, one for a unit that does not exist.
  EXPECT_EQ(dev_.Calls().size(), 4u * 3 + 1);

  // "ghost" is listed but unknown to systemd, "cron" is not listed, and "ssh.service" names an
  // existing unit in a form the list does not use. All three read "not found" here.
  struct Case {
    std::string name, error;
  } refusals[] = {
      {"", "service name cannot be empty"},
      {"ghost", "service ghost not found"},
      {"cron", "service cron not found"},  // systemd may know it; the list does not
      {"ssh.service", "service ssh.service not found"},
  };
  for (const Case& c : refusals) {
    auto one = provider_.GetInfoByName(c.name);
    ASSERT_FALSE(one) << c.name;
    EXPECT_EQ(one.error().message(), c.error);
  }
  // For the same "ghost", SetInfo words the refusal differently from GetInfoByName, which says
  // "not found".
  EXPECT_EQ(provider_.SetInfo({.name = "ghost", .active = true}).error().message(), "service ghost does not exist");
  EXPECT_EQ(provider_.SetInfo({.name = "cron", .active = true}).error().message(), "service cron not found");
  EXPECT_EQ(provider_.SetInfo({.name = ""}).error().message(), "service name cannot be empty");
  // Refusals come before any action is run, so the log holds queries at most.
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(ServiceProviderTest, ExistenceIsReadFromStandardErrorAlone) {
  List("services.list", "ssh\n");
  // A warning on standard error is not "unit not found".
  dev_.SetFault("systemctl", "is-enabled ssh", {.error = "Warning: The unit file changed on disk.\n"});
  auto infos = provider_.GetInfos();
  ASSERT_TRUE(infos);
  // Only names are compared, because the fault hits UnitEnabled as well: it runs the same
  // "is-enabled ssh" command as UnitExists.
  EXPECT_THAT(Names(*infos), ElementsAre("ssh"));
  // Standard output saying so does not count either.
  dev_.SetFault("systemctl", "is-enabled ssh", {.status = 1, .output = "Failed to get unit file state\n"});
  EXPECT_THAT(Names(*provider_.GetInfos()), ElementsAre("ssh"));
  dev_.SetFault("systemctl", "is-enabled ssh", {.error = "Failed to get unit file state for ssh.service: denied\n"});
  EXPECT_THAT(*provider_.GetInfos(), IsEmpty());
}

TEST_F(ServiceProviderTest, DescriptionFailureFailsTheRecord) {
  List("services.list", "ssh\n");
  // Hits the description query alone; existence, active and enabled are still answered normally.
  dev_.SetFault("systemctl", "show", {.status = 1, .output = "boom\n"});
  auto infos = provider_.GetInfos();
  ASSERT_FALSE(infos);
  // The text grows layer by layer: UnitDescription gives "exit status 1", BuildInfo and then
  // GetInfos each put their prefix before it. The "boom" on standard output does not appear.
  EXPECT_EQ(infos.error().message(), "failed to build info for service ssh: failed to get description: exit status 1");
  EXPECT_EQ(provider_.SetInfo({.name = "ssh", .active = false}).error().message(),
            "failed to get current state: failed to get description: exit status 1");
}

TEST_F(ServiceProviderTest, ChangesRunOnlyWhatDiffersBootSettingFirst) {
  List("services.list", "ssh\nnginx\n");
  struct Case {
    std::string name;
    // The columns follow the order in which the commands run, boot setting first; the initialiser
    // below has to name active first, as designated initialisers follow the declaration order of
    // Info.
    std::optional<bool> enabled, active;
    std::vector<std::string> changes;
  } cases[] = {
      {"ssh", std::nullopt, false, {"systemctl stop ssh"}},
      {"ssh", false, std::nullopt, {"systemctl disable ssh"}},
      {"ssh", true, true, {}},
      {"ssh", std::nullopt, std::nullopt, {}},
      {"nginx", true, true, {"systemctl enable nginx", "systemctl start nginx"}},
      {"nginx", false, false, {}},
  };
  for (const Case& c : cases) {
    // Every case starts from ssh enabled and active, nginx disabled and inactive, whatever the
    // case before it changed.
    Units({{"ssh.service", "enabled", "active", ""}, {"nginx.service", "disabled", "inactive", ""}});
    // Called only to empty the log, so that the next call sees this case's commands alone.
    Changes();
    ASSERT_TRUE(provider_.SetInfo({.name = c.name, .active = c.active, .enabled = c.enabled})) << c.name;
    EXPECT_THAT(Changes(), ElementsAreArray(c.changes)) << c.name;
  }
  // The last case reset both units and then asked nginx for the state it already had, so nginx
  // must still be disabled and inactive.
  auto after = provider_.GetInfoByName("nginx");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ToJson().dump(), R"({"name":"nginx","description":"","active":false,"enabled":false})");
}

TEST_F(ServiceProviderTest, FailedActionEndsTheChangeEarlierOnesStay) {
  List("services.list", "nginx\n");
  // Both changes are wanted, but the first action fails with status 1, and SetInfo returns before
  // it reaches "start".
  dev_.SetFault("systemctl", "enable", {.status = 1, .output = "Failed to enable unit\n"});
  Status st = provider_.SetInfo({.name = "nginx", .active = true, .enabled = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to enable service nginx: exit status 1");
  EXPECT_THAT(Changes(), ElementsAre("systemctl enable nginx"));  // no start

  // Lifts the fault on "enable" so that the second attempt gets past it and fails at "start"
  // instead. As the first attempt left the unit disabled, "enable" is due again.
  std::filesystem::remove_all(dev_.Path("/platform/systemctl/fault"));
  dev_.SetFault("systemctl", "start", {.status = 5});
  st = provider_.SetInfo({.name = "nginx", .active = true, .enabled = true});
  EXPECT_EQ(st.error().message(), "failed to start service nginx: exit status 5");
  EXPECT_THAT(Changes(), ElementsAre("systemctl enable nginx", "systemctl start nginx"));
  auto now = provider_.GetInfoByName("nginx");
  ASSERT_TRUE(now);
  // The successful "enable" is not rolled back when "start" fails, so the unit ends half changed.
  EXPECT_EQ(now->enabled, true);
  EXPECT_EQ(now->active, false);
}

// The cases cover member names in another case, a "description" that is dropped, nulls that stay
// absent, a bare null that gives the empty record, and the wording of type errors for a member and
// for the whole body.
TEST(ServiceInfoTest, RequestRecords) {
  struct Case {
    std::string body;
    std::string record;  // ToJson of the read record, or the error
  } cases[] = {
      {R"({"name":"ssh","active":false})", R"({"name":"ssh","description":"","active":false,"enabled":null})"},
      {R"({"NAME":"ssh","Enabled":true,"description":"x"})",
       R"({"name":"ssh","description":"","active":null,"enabled":true})"},
      {R"({"active":null,"enabled":null})", R"({"name":"","description":"","active":null,"enabled":null})"},
      {"null", R"({"name":"","description":"","active":null,"enabled":null})"},
      {R"({"active":"yes"})", "json: cannot read a text into field Info.active (a true/false value)"},
      {R"({"name":1})", "json: cannot read a number into field Info.name (a text)"},
      {"[]", "json: cannot read an array into an object"},
  };
  for (const Case& c : cases) {
    auto info = Info::FromJson(nlohmann::json::parse(c.body));
    EXPECT_EQ(info ? info->ToJson().dump() : info.error().message(), c.record) << c.body;
  }
}

}  // namespace
}  // namespace orvel::edge::osi::service
