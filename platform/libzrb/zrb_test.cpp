// The simulated connection manager called in process: records, configurations, faults,
// the call log, and several processes changing one state.
#include "platform/libzrb/zrb.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/libzrb/zrb_sim.h"

namespace {

using nlohmann::json;

// These tests call the zrb C functions and check return codes, filled records and the files left
// under a temporary device root. The fixture makes a fresh directory and points ORVEL_ROOT at it,
// so state.json, calls.log and the INI files of one test do not reach the next. A test reads the
// state as JSON, edits it or calls a setter, and looks at the result through another call.
// Configuration moves from the dynamic copy to the applied one on reload and to the INI files on
// save. The refusal test stays outside the fixture because it sets and unsets ORVEL_ROOT itself.
class ZrbTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string;
    // afterwards tmpl holds the name of the directory really made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zrb-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("ORVEL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVEL_ROOT");
    std::filesystem::remove_all(root_);
  }

  std::string Path(const std::string& p) const { return root_ + "/platform/libzrb/" + p; }
  // The library call is made for its side effect: in a fresh root it writes the first state.json.
  // Its returned text is freed unread, and the file is parsed instead. A missing or malformed file
  // makes json::parse throw, which fails the test.
  json State() const {
    std::free(zrb_control_get_state());
    std::ifstream in(Path("state.json"));
    return json::parse(in);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next zrb call reads it. The whole document is replaced without a lock, so use this while no
  // other process is changing the state.
  void SetState(const json& st) const { std::ofstream(Path("state.json")) << st.dump(); }
  // The log holds one JSON object per line, in call order; a blank or cut line would make the
  // parse throw.
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(Path("calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Record fields have a fixed width and a full one has no NUL, so the length search must stop at
  // width: a 16-byte field full of text gives a 16-character string.
  std::string Text(const char* field, size_t width) const { return std::string(field, strnlen(field, width)); }
  std::string ConfFile(const std::string& name) const { return root_ + "/etc/orvel/OrvelConnectionManager/" + name; }
  // A missing file gives an empty string, not an exception, so a later comparison or find reports
  // the failure. Binary mode keeps line ends as they are.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates an existing file but makes no directories, so the parent must exist already; tests
  // call State() first for that.
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Has no trailing slash; Path and ConfFile append parts that begin with one.
  std::string root_;
};

// What a call without a device root could change on the machine itself: "/platform"
// made in "/", or anything inside "/platform" and "/platform/libzrb" where they exist
// already (left there by some earlier run). The kernel queues each event as the change
// happens, so reading after the calls sees all of them.
class MachineWatch {
 public:
  // Non-blocking mode is what lets Changes() drain the queue and stop; a blocking read would hang
  // in the expected case, where nothing has happened.
  MachineWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // The descriptor is kept because events in "/" are filtered by name, while those of the two
    // inner directories are not.
    root_ = ::inotify_add_watch(fd_, "/", IN_CREATE | IN_MOVED_TO);
    EXPECT_GE(root_, 0);
    // Each where it exists already.
    for (const char* dir : {"/platform", "/platform/libzrb"}) {
      (void)::inotify_add_watch(fd_, dir, IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_DELETE);
    }
  }
  ~MachineWatch() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  MachineWatch(const MachineWatch&) = delete;
  MachineWatch& operator=(const MachineWatch&) = delete;

  // Reading removes events from the queue, so a second call reports just what happened since the
  // first. An entry looks like "1:platform", watch descriptor then name.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    // The bytes are read through inotify_event pointers, hence the alignment. The buffer must hold
    // at least one event with the longest file name, or read fails.
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        std::string name = e->len > 0 ? std::string(e->name) : "";
        // Other programs may create entries in "/" during the test, so there just "platform"
        // counts; in the inner directories an event of whatever name does.
        if (e->wd != root_ || name == "platform") changes.push_back(std::to_string(e->wd) + ":" + name);
        // Events vary in length: a fixed header, then len bytes of NUL-padded name. With a 16-byte
        // header and "platform" padded to 16, the next event starts 32 bytes on.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return changes;
  }

 private:
  int fd_;
  int root_ = -1;
};

// The stand-in keeps state, so without a device root it refuses every call, says why, and
// makes nothing on the machine (once it made "/platform/libzrb" there).
TEST(ZrbWithoutDeviceRoot, RefusesAndCreatesNothing) {
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv. The
  // optional keeps "unset" apart from "set to an empty string".
  const char* was = std::getenv("ORVEL_ROOT");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* root : {static_cast<const char*>(nullptr), "", "/", "//"}) {
    SCOPED_TRACE(root ? std::string("ORVEL_ROOT=") + root : "ORVEL_ROOT unset");
    if (root) {
      ::setenv("ORVEL_ROOT", root, 1);
    } else {
      ::unsetenv("ORVEL_ROOT");
    }
    // Made anew for each root value and before its first call, so a change is reported under the
    // SCOPED_TRACE of the value that caused it.
    MachineWatch watch;
    EXPECT_EQ(zrb_control_get_state(), nullptr);
    EXPECT_EQ(zrb_control_stop(), 17);
    EXPECT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "LAN1"), 17);
    int32_t count = -1;
    zrb_interface_entry* list = nullptr;
    EXPECT_EQ(zrb_interface_get_all_list(&count, &list), 17);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(zrb_dyn_conf_save(), 17);
    EXPECT_STREQ(zrb_get_error_message(17),
                 "Connection manager state is unavailable: ORVEL_ROOT names no device root (the simulated "
                 "connection manager keeps its state below it)");
    EXPECT_STREQ(zrb_get_error_message(2), "No such interface");  // other codes keep their texts
    EXPECT_THAT(watch.Changes(), testing::IsEmpty());
  }
  // The environment is shared with later tests in this process, so it is put back. The loop uses
  // EXPECT rather than ASSERT, so a failed check cannot return before this point.
  if (saved) {
    ::setenv("ORVEL_ROOT", saved->c_str(), 1);
  } else {
    ::unsetenv("ORVEL_ROOT");
  }
}

// Getters fill a record the caller has prepared. Fields the modem does not know keep the preset,
// while known ones are overwritten, so the library must not clear the record first.
TEST_F(ZrbTest, FixtureRecordsKeepTheCallersPresets) {
  zrb_network_info info{};
  ASSERT_EQ(zrb_get_network_info("LAN1", &info), 0);
  EXPECT_EQ(Text(info.interfaceName, sizeof info.interfaceName), "LAN1");
  EXPECT_EQ(Text(info.networkType, sizeof info.networkType), "WAN");
  // Priorities count from 1 in the order of the failover list: LAN1 comes first in
  // "LAN1,WiFi1,Cellular1".
  EXPECT_EQ(info.wanPriority, 1u);

  zrb_ethernet_info eth{};
  ASSERT_EQ(zrb_get_ethernet_info("LAN1", &eth), 0);
  EXPECT_EQ(eth.linkSpeed, 1000u);
  // A known interface of the wrong kind gives 4; an unknown name, as further down, gives 2.
  EXPECT_EQ(zrb_get_ethernet_info("WiFi1", &eth), 4);

  zrb_modem_info modem{};
  modem.umtsRssi = ZRB_RADIO_NOT_AVAILABLE;
  modem.nrRsrp = ZRB_RADIO_NOT_AVAILABLE;
  ASSERT_EQ(zrb_get_modem_info("Cellular1", &modem), 0);
  EXPECT_EQ(modem.umtsRssi, ZRB_RADIO_NOT_AVAILABLE);  // the modem does not know it
  EXPECT_EQ(modem.nrRsrp, ZRB_RADIO_NOT_AVAILABLE);
  EXPECT_EQ(modem.lteRsrp, -95);
  EXPECT_EQ(modem.unlockRetries, 3);

  char* type = nullptr;
  ASSERT_EQ(zrb_network_get_property("WiFi1", "DeviceType", &type), 0);
  EXPECT_STREQ(type, "WiFi");
  std::free(type);
  EXPECT_EQ(zrb_network_get_property("nope", "DeviceType", &type), 2);
  EXPECT_STREQ(zrb_get_error_message(2), "No such interface");
}

TEST_F(ZrbTest, FullTextFieldHasNoTerminator) {
  json st = State();
  // Exactly 64 characters fill interfaceName and leave no byte for a terminator.
  st["interfaces"][0]["interfaceName"] = std::string(64, 'n');
  st["interfaces"][0]["deviceName"] = "0123456789abcdefXYZ";  // longer than its 16 bytes
  SetState(st);
  int32_t count = 0;
  zrb_interface_entry* list = nullptr;
  ASSERT_EQ(zrb_interface_get_all_list(&count, &list), 0);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::memchr(list[0].interfaceName, 0, 64), nullptr);
  EXPECT_EQ(Text(list[0].deviceName, 16), "0123456789abcdef");
  // The texts lie inside the entries, so one free releases the whole list.
  std::free(list);
}

// A change shows first in "dynamic". reload(1) copies it to "applied", save writes it to the INI
// files, and a factory reset rewrites those files while "applied" stays as it was. reload(0) then
// reads the files into both copies.
TEST_F(ZrbTest, ConfigurationsMoveBetweenMemoryAppliedSavedAndFactory) {
  auto value = [&](const char* which) -> json {
    if (std::string(which) != "saved") {
      return State()["config"][which]["OrvelConnectionManager"]["WAN"]["failover.interface.priority"];
    }
    std::string ini = ReadText(ConfFile("OrvelConnectionManager.conf"));
    // The leading newline ties the match to the start of a line, so a longer key that ends in the
    // same text is not taken for this one.
    size_t at = ini.find("\nfailover.interface.priority=");
    // This becomes a JSON null, which equals no string, so a missing key fails the comparison
    // instead of throwing.
    if (at == std::string::npos) return nullptr;
    size_t start = ini.find('=', at) + 1;
    return ini.substr(start, ini.find('\n', start) - start);
  };
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "WiFi1,LAN1"), 0);
  EXPECT_EQ(value("dynamic"), "WiFi1,LAN1");
  EXPECT_EQ(value("applied"), "LAN1,WiFi1,Cellular1");
  ASSERT_EQ(zrb_control_reload(1), 0);
  EXPECT_EQ(value("applied"), "WiFi1,LAN1");
  zrb_network_info info{};
  ASSERT_EQ(zrb_get_network_info("Cellular1", &info), 0);
  EXPECT_EQ(Text(info.networkType, 16), "None");  // dropped from the applied WAN list
  ASSERT_EQ(zrb_dyn_conf_save(), 0);
  EXPECT_EQ(value("saved"), "WiFi1,LAN1");
  ASSERT_EQ(zrb_control_reset_factory(), 0);
  EXPECT_EQ(value("saved"), "LAN1,WiFi1,Cellular1");
  EXPECT_EQ(value("applied"), "WiFi1,LAN1");  // until the reload
  ASSERT_EQ(zrb_control_reload(0), 0);
  EXPECT_EQ(value("applied"), "LAN1,WiFi1,Cellular1");
  EXPECT_EQ(value("dynamic"), "LAN1,WiFi1,Cellular1");

  // The refusals differ by cause: 5 for an unknown configuration, 6 for an unknown section, 7 for
  // a profile listed already and 3 for an unknown verb.
  EXPECT_EQ(zrb_dyn_conf_mod("NoSuchConf", "Main", "k", "v"), 5);
  EXPECT_EQ(zrb_dyn_conf_mod("LAN1", "Profile-9", "k", "v"), 6);
  ASSERT_EQ(zrb_dyn_conf_update_profile_list("LAN1", "add", "13"), 0);
  EXPECT_EQ(zrb_dyn_conf_update_profile_list("LAN1", "add", "13"), 7);
  EXPECT_EQ(zrb_dyn_conf_update_profile_list("LAN1", "rename", "13"), 3);
  EXPECT_EQ(State()["config"]["dynamic"]["LAN1"]["Interface"]["profile.failover-priority"], "1,13");
  // List items are compared whole: removing "1" from "1,13" has to leave "13" and not touch the
  // digit inside it.
  ASSERT_EQ(zrb_dyn_conf_update_profile_list("LAN1", "del", "1"), 0);
  EXPECT_EQ(State()["config"]["dynamic"]["LAN1"]["Interface"]["profile.failover-priority"], "13");
}

TEST_F(ZrbTest, SavedConfigurationIsTheIniFilesWrittenInPlace) {
  State();  // a fresh manager writes its factory configuration
  std::string main = ConfFile("OrvelConnectionManager.conf");
  std::string wifi = ConfFile("interfaces/WiFi1.conf");
  // Comparing the whole text also fixes the layout: sections and keys in byte order, one empty
  // line between sections and a single newline at the end.
  EXPECT_EQ(ReadText(main),
            "[LAN]\nbridge.interface.list=\nstandalone.interface.list=LAN2\n\n"
            "[Main]\nauto-timesync.interface=\nauto-timesync.interval=60\nauto-timesync.method=Chrony\n"
            "manual.interface.list=\nmulti.wan.interface.list=\n\n"
            "[WAN]\nfailover.interface.priority=LAN1,WiFi1,Cellular1\n");
  // before keeps the inode of the main file for the check after the save; after is first borrowed
  // for the Wi-Fi file's mode.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(main.c_str(), &before), 0);
  ASSERT_EQ(::stat(wifi.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);  // holds the Wi-Fi password

  // Values the reader would trim or unquote come back as they were.
  for (const char* v : {" padded ", "\"quoted\"", "a=b;c #d", "tab\tinside", ""}) {
    ASSERT_EQ(zrb_dyn_conf_mod("WiFi1", "Profile-1", "Password", v), 0) << v;
    ASSERT_EQ(zrb_dyn_conf_save(), 0);
    // The argument 0 makes the value pass through the file; with 1 the reload would take the copy
    // in memory and the quoting would go untested.
    ASSERT_EQ(zrb_control_reload(0), 0);
    EXPECT_EQ(State()["config"]["applied"]["WiFi1"]["Profile-1"]["Password"], v);
  }
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "WiFi1"), 0);
  ASSERT_EQ(zrb_dyn_conf_save(), 0);
  ASSERT_EQ(::stat(main.c_str(), &after), 0);
  // An equal inode shows that the save rewrote the file; writing a new file and renaming it over
  // the old one would change the number.
  EXPECT_EQ(after.st_ino, before.st_ino);  // the agent watches this inode for writes
  EXPECT_NE(ReadText(main).find("\nfailover.interface.priority=WiFi1\n"), std::string::npos);

  // Nothing that would add a line, a section or a comment to the file is stored.
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"failover.interface.priority", "LAN1\n[Main]\nmanual.interface.list=LAN2"},
           {"failover.interface.priority", "LAN1\r"},
           {"k=v", "x"}, {"[x]", "x"}, {";x", "x"}, {"#x", "x"}, {" x", "x"}, {"", "x"}, {"k", "\xff"}}) {
    // Such keys would read back as a section, a comment or another key, and "\xff" is not valid
    // UTF-8, which JSON text requires.
    EXPECT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", key, value), 3) << key;
  }

  // The agent's timesync choice reaches the file too.
  ASSERT_EQ(zrb_timesync("Disabled", ""), 0);
  // No save comes between, so zrb_timesync itself has to write the file.
  EXPECT_NE(ReadText(main).find("\nauto-timesync.method=Disabled\n"), std::string::npos);
}

TEST_F(ZrbTest, ReloadFromUnreadableFilesChangesNothing) {
  State();
  // This change is left unsaved, so a reload that took in part of a bad file or fell back to
  // factory values would show in "dynamic".
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "LAN2"), 0);
  // In turn: a line without "=", a key before the first section, an unclosed section header and a
  // byte that is not UTF-8.
  for (const char* bad : {"[WAN]\nno equals sign\n", "key=before any section\n", "[WAN\n", "[WAN]\nk=\xff\n"}) {
    WriteText(ConfFile("OrvelConnectionManager.conf"), bad);
    EXPECT_EQ(zrb_control_reload(0), 20) << bad;
    EXPECT_EQ(State()["config"]["dynamic"]["OrvelConnectionManager"]["WAN"]["failover.interface.priority"], "LAN2");
  }
  std::filesystem::remove(ConfFile("OrvelConnectionManager.conf"));
  EXPECT_EQ(zrb_control_reload(0), 20);
  EXPECT_STREQ(zrb_get_error_message(20), "Configuration file cannot be read");

  // Hand-written files: blanks, comments and CR LF line ends are read as INI.
  WriteText(ConfFile("OrvelConnectionManager.conf"),
            "; comment\r\n[WAN]\r\n  failover.interface.priority = LAN2 , LAN1\r\n# end\r\n");
  ASSERT_EQ(zrb_control_reload(0), 0);
  // The whole object is compared: sections absent from the file are gone, not merged from before.
  // Blanks around the key and value are trimmed, but those around the inner comma stay.
  EXPECT_EQ(State()["config"]["applied"]["OrvelConnectionManager"],
            (json{{"WAN", {{"failover.interface.priority", "LAN2 , LAN1"}}}}));

  // A directory where a file must go: the save fails and says so.
  std::filesystem::remove_all(ConfFile("interfaces"));
  // With "interfaces" now a plain file, the interface files below it cannot be written.
  WriteText(ConfFile("interfaces"), "");
  EXPECT_EQ(zrb_dyn_conf_save(), 21);
}

TEST_F(ZrbTest, RecordsFollowTheAppliedConfiguration) {
  // The lambdas return a value, so they use EXPECT; ASSERT needs a function returning void. After
  // a failed call the caller gets a zeroed record.
  auto info = [&](const char* iface) {
    zrb_network_info i{};
    EXPECT_EQ(zrb_get_network_info(iface, &i), 0);
    return i;
  };
  auto status = [&](const char* iface) {
    zrb_network_status s{};
    EXPECT_EQ(zrb_get_network_status(iface, &s), 0);
    return s;
  };
  EXPECT_EQ(status("LAN1").defaultRoute, 1);
  EXPECT_EQ(status("WiFi1").defaultRoute, 0);
  EXPECT_EQ(Text(status("LAN2").ipv4Address, 16), "192.168.2.1");

  // LAN1 leaves the failover list, WiFi1 is first, LAN2 goes multi-WAN with a static
  // second profile.
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "WiFi1,Cellular1"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "LAN", "standalone.interface.list", ""), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "Main", "multi.wan.interface.list", "LAN2"), 0);
  // Adding the profile has to come first: setting a key in a section that does not exist is
  // refused with 6.
  ASSERT_EQ(zrb_dyn_conf_update_profile_list("LAN2", "add", "7"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("LAN2", "Profile-7", "ipv4-method", "static"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("LAN2", "Profile-7", "ipv4-address", "10.9.8.7"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("LAN2", "Profile-7", "primary-dns", "10.9.8.1"), 0);
  // The add alone gives "1,7"; putting 7 in front is what makes Profile-7 the active one.
  ASSERT_EQ(zrb_dyn_conf_mod("LAN2", "Interface", "profile.failover-priority", "7,1"), 0);
  EXPECT_EQ(Text(info("LAN1").networkType, 16), "WAN");  // not applied yet
  EXPECT_EQ(Text(status("LAN2").profile, 16), "Profile-1");

  ASSERT_EQ(zrb_control_reload(1), 0);
  EXPECT_EQ(Text(info("LAN1").networkType, 16), "None");
  // Priority 0 marks an interface outside the failover list.
  EXPECT_EQ(info("LAN1").wanPriority, 0u);
  EXPECT_EQ(Text(info("WiFi1").networkType, 16), "WAN");
  EXPECT_EQ(info("WiFi1").wanPriority, 1u);
  EXPECT_EQ(info("Cellular1").wanPriority, 2u);
  EXPECT_EQ(Text(info("LAN2").networkType, 16), "Multi-WAN");
  EXPECT_EQ(status("LAN1").defaultRoute, 0);
  EXPECT_EQ(status("WiFi1").defaultRoute, 1);
  zrb_network_status lan2 = status("LAN2");
  EXPECT_EQ(Text(lan2.profile, 16), "Profile-7");
  EXPECT_EQ(Text(lan2.ipv4Address, 16), "10.9.8.7");
  EXPECT_EQ(Text(lan2.ipv4PrimaryDNS, 16), "10.9.8.1");
  // Profile-7 sets no netmask, so the field must be empty and not carry over a value from
  // Profile-1.
  EXPECT_EQ(Text(lan2.ipv4Netmask, 16), "");
  EXPECT_EQ(Text(info("LAN2").ipv4Method, 16), "Static");

  // A disconnected first member hands the default route to the next connected one.
  json st = State();
  for (json& i : st["interfaces"]) {
    if (i["interfaceName"] == "WiFi1") i["status"]["connectionStatus"] = 7;
  }
  SetState(st);
  // There is no reload in between: the default route is worked out from the current state when the
  // status is asked for.
  EXPECT_EQ(status("WiFi1").defaultRoute, 0);
  EXPECT_EQ(status("Cellular1").defaultRoute, 1);
}

TEST_F(ZrbTest, FaultsHitTheirCountOfCallsAndAreLogged) {
  json st = State();
  // The fault returns its code for the given number of calls, then its entry leaves the state:
  // with times 2, two calls give 13 and the third runs normally.
  st["faults"]["zrb_control_start"] = {{"code", 13}, {"times", 2}};
  SetState(st);
  // Drops what the setup may have logged, so that calls[0] is the first zrb_control_start.
  std::filesystem::remove(Path("calls.log"));
  EXPECT_EQ(zrb_control_start(), 13);
  EXPECT_EQ(zrb_control_start(), 13);
  EXPECT_EQ(zrb_control_start(), 0);
  EXPECT_FALSE(State()["faults"].contains("zrb_control_start"));
  std::vector<json> calls = Calls();
  // At least three, because the State() call above may add lines of its own.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (json{{"fn", "zrb_control_start"}, {"args", json::array()}, {"result", 13}}));
  EXPECT_EQ(calls[2]["result"], 0);
}

TEST_F(ZrbTest, SecretsNeverReachTheLogOrTheMessages) {
  json st = State();
  st["interfaces"][3]["modem"]["sim"]["lock"] = "pin";
  SetState(st);
  EXPECT_EQ(zrb_sim_unlock_pin("Cellular1", "9999"), 10);
  EXPECT_EQ(zrb_sim_unlock_pin("Cellular1", "0000"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("WiFi1", "Profile-1", "Password", "hunter2"), 0);
  ASSERT_EQ(zrb_dyn_conf_mod("LAN1", "Profile-1", "ping.timeout", "7"), 0);
  std::ifstream in(Path("calls.log"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find("9999"), std::string::npos);
  EXPECT_EQ(log.str().find("0000"), std::string::npos);
  EXPECT_EQ(log.str().find("hunter2"), std::string::npos);
  // The counterpart to the checks above: an ordinary value does appear, so the log records
  // arguments and the missing secrets are not just an empty log.
  EXPECT_NE(log.str().find("\"ping.timeout\",\"7\""), std::string::npos);
  for (int code = 0; code < 32; ++code) {
    EXPECT_EQ(std::string(zrb_get_error_message(code)).find("9999"), std::string::npos);
  }
}

TEST_F(ZrbTest, WrongPinsLockTheSimBehindItsPuk) {
  json st = State();
  st["interfaces"][3]["modem"]["sim"]["lock"] = "pin";
  SetState(st);
  // A fresh SIM reports three unlock retries, so three wrong PINs use them up: 3, 2, 1, 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zrb_sim_unlock_pin("Cellular1", "1111"), 10);
  zrb_modem_info modem{};
  ASSERT_EQ(zrb_get_modem_info("Cellular1", &modem), 0);
  EXPECT_EQ(modem.unlockRetries, 0);
  EXPECT_EQ(modem.modemState, 3);  // SIM PUK locked
  // "0000" is the right PIN, yet it is refused with 18 once the SIM asks for its PUK. Unlocking
  // with the PUK also stores the new PIN.
  EXPECT_EQ(zrb_sim_unlock_pin("Cellular1", "0000"), 18);
  EXPECT_EQ(zrb_sim_unlock_puk("Cellular1", "12345678", "4321"), 0);
  EXPECT_EQ(State()["interfaces"][3]["modem"]["sim"]["pin"], "4321");
}

TEST_F(ZrbTest, ProgressFollowsTheScript) {
  char buf[ZRB_PROGRESS_BUFFER_SIZE + 4] = {};
  int32_t word = 0;
  EXPECT_EQ(zrb_query_upgrade_info("Cellular1", buf, ZRB_PROGRESS_BUFFER_SIZE), 14);
  ASSERT_EQ(zrb_fwr_upgrade("Cellular1", "", 0), 0);
  EXPECT_EQ(zrb_fwr_upgrade("Cellular1", "", 0), 13);
  std::vector<int32_t> words;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zrb_query_upgrade_info("Cellular1", buf, ZRB_PROGRESS_BUFFER_SIZE), 0);
    // The progress starts with a 32-bit word in a plain char buffer, which need not be aligned for
    // an int32_t, so it is copied out.
    std::memcpy(&word, buf, 4);
    words.push_back(word);
  }
  // Each query moves the script one step on, so the sequence depends on the number of queries and
  // not on time.
  EXPECT_EQ(words, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(zrb_fwr_upgrade("Cellular1", "/no/such/firmware.bin", 0), 16);
  EXPECT_EQ(zrb_diagnosis_init("LAN1"), 4);
}

// The samples add up: 80000 received bytes on the first of January and 9000 from the February time
// on make the total of 89000.
TEST_F(ZrbTest, DataUsageSumsSamplesInTheirPeriod) {
  zrb_usage_counters c{};
  ASSERT_EQ(zrb_datausage_get_iface_total("Cellular1", &c), 0);
  EXPECT_EQ(c.txBytes, 5700u);
  EXPECT_EQ(c.rxBytes, 89000u);
  ASSERT_EQ(zrb_datausage_get_iface_from("Cellular1", "2025-02-01 12:30", &c), 0);
  EXPECT_EQ(c.rxBytes, 9000u);
  // Start and end on the same day still cover that day's sample; the period is not empty.
  ASSERT_EQ(zrb_datausage_get_iface_period("Cellular1", "2025-01-01", "2025-01-01", &c), 0);
  EXPECT_EQ(c.rxBytes, 80000u);
  EXPECT_EQ(zrb_datausage_get_iface_from("Cellular1", "yesterday", &c), 15);
  ASSERT_EQ(zrb_datausage_reset("Cellular1"), 0);
  ASSERT_EQ(zrb_datausage_get_iface_total("Cellular1", &c), 0);
  EXPECT_EQ(c.rxBytes, 0u);
}

// Guards g_events, which the listener fills while the test polls it. The callback receives just
// three strings, so its results have to go to a global.
std::mutex g_events_mu;
std::vector<std::string> g_events;
int32_t OnChange(const char* iface, const char* property, const char* value) {
  std::lock_guard<std::mutex> guard(g_events_mu);
  g_events.push_back(std::string(iface) + " " + property + "=" + value);
  return 0;
}

TEST_F(ZrbTest, ListenersReceiveLaterChangesOfTheirInterfaces) {
  ASSERT_EQ(zrbsim_push_property_event("Cellular1", "ModemState", "old"), 0);  // before the start
  zrb_event_context* ctx = zrb_init_property_changed_event_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zrb_subscribe_properties_changed_interface("NoSuch", ctx, OnChange), 2);
  ASSERT_EQ(zrb_subscribe_properties_changed_interface("Cellular1", ctx, OnChange), 0);
  ASSERT_EQ(zrb_start_listen_subscribe_properties_changed_event(ctx), 0);
  EXPECT_EQ(zrb_start_listen_subscribe_properties_changed_event(ctx), 13);
  // Pushed before the Cellular1 change, so if events of unsubscribed interfaces got through, this
  // one would stand in the list as well.
  ASSERT_EQ(zrbsim_push_property_event("LAN1", "LinkDetected", "true"), 0);
  // Needs no explicit push: switching GPS on announces the property change itself.
  ASSERT_EQ(zrb_gps_control("Cellular1", 1), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      // The inner block releases the lock before the sleep; holding it would keep the callback
      // from adding the event. On timeout the loop ends too, and the final comparison fails on an
      // empty list.
      std::lock_guard<std::mutex> guard(g_events_mu);
      if (!g_events.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the poller finish this round before the root goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> guard(g_events_mu);
  EXPECT_EQ(g_events, (std::vector<std::string>{"Cellular1 GPSEnabled=true"}));
}

TEST_F(ZrbTest, ConcurrentProcessesLoseNoUpdate) {
  // Creates the state before the forks, so the children contend over updates and not over its
  // first creation.
  State();
  constexpr int kProcs = 8, kEach = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports its failures as its exit status; at most 15 fits the 8 bits available.
      // It leaves through _exit so that it does not run the fixture's TearDown, which would delete
      // the root under the others.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string key = "k" + std::to_string(p) + "." + std::to_string(i);
        failures += zrb_dyn_conf_mod("LAN1", "Interface", key.c_str(), "v") != 0;
      }
      ::_exit(failures);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  json iface = State()["config"]["dynamic"]["LAN1"]["Interface"];
  for (int p = 0; p < kProcs; ++p) {
    // The processes use distinct keys, 8 times 15 or 120 in total, so a missing one means that a
    // process wrote back a state it had read before another's change.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(iface.contains("k" + std::to_string(p) + "." + std::to_string(i)));
  }
}

}  // namespace
