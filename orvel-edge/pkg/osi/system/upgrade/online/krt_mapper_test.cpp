// The readers of the package tools' output and of the source files, case by case.
#include "orvel-edge/pkg/osi/system/upgrade/online/krt_mapper.h"

#include <gtest/gtest.h>

namespace orvel::edge::osi::online {
namespace {

// Cases compare whole lists as compact JSON text, so a changed key order, a missing field or a
// wrong unit fails as surely as a wrong value. An empty list has to come out as "[]".
template <class T>
std::string Json(const std::vector<T>& items) {
  return ListJson(items).dump();
}

// Each row feeds raw tool output to ParsePackages and compares the whole result. In the second
// case "b\t1\tarm64\t\tinstalled\t5" loses its empty piece and becomes b, 1, arm64, installed, 5:
// five pieces with "installed" fourth, so the line counts and 5 is read as the size. Without that
// dropping, the fourth piece would be empty and the line would be left out.
TEST(OnlineUpgradeMapperTest, InstalledPackages) {
  struct Case {
    std::string what, output, json;
  } cases[] = {
      {"sorted by name; only installed ones",
       "zlib1g\t1:1.2.13\tarm64\tinstalled\t164\tcompression library - runtime\n"
       "oldtool\t1.0-1\tarm64\tconfig-files\t12\ta tool that was removed\n"
       "bash\t5.2.15-2+b2\tarm64\tinstalled\t7248\tGNU Bourne Again SHell\n",
       R"([{"name":"bash","version":"5.2.15-2+b2","architecture":"arm64","size":{"value":7248,"unit":"KB"},)"
       R"("description":"GNU Bourne Again SHell"},)"
       R"({"name":"zlib1g","version":"1:1.2.13","architecture":"arm64","size":{"value":164,"unit":"KB"},)"
       R"("description":"compression library - runtime"}])"},
      {"a run of TABs is one separator; an empty field shifts the others",
       "a\t1\t\tarm64\tinstalled\t\t5\tx\n"
       "b\t1\tarm64\t\tinstalled\t5\n",
       R"([{"name":"a","version":"1","architecture":"arm64","size":{"value":5,"unit":"KB"},"description":"x"},)"
       R"({"name":"b","version":"1","architecture":"arm64","size":{"value":5,"unit":"KB"},"description":""}])"},
      {"pieces after the fifth are the description, joined with blanks",
       "c\t2\tall\tinstalled\t7\tone\ttwo\t\tthree\n",
       R"([{"name":"c","version":"2","architecture":"all","size":{"value":7,"unit":"KB"},)"
       R"("description":"one two three"}])"},
      {"four pieces or fewer are left out; a size that is no number is 0",
       "d\t1\tall\tinstalled\n"
       "e\t1\tall\tinstalled\tbig\n"
       "dpkg-query: warning: something\n",
       R"([{"name":"e","version":"1","architecture":"all","size":{"value":0,"unit":"KB"},"description":""}])"},
      {"nothing", "", "[]"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case's text
  // says which one failed.
  for (const Case& c : cases) EXPECT_EQ(Json(ParsePackages(c.output)), c.json) << c.what;
}

// The input mixes three lines of the upgradable form with lines that must fall out: the warning,
// the heading, a name without "/suite", and a package marked "[installed]" instead of "[upgradable
// from: ...]".
TEST(OnlineUpgradeMapperTest, UpgradableList) {
  const std::string output =
      "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
      "Listing...\n"
      "openssl/bookworm-security 3.0.15-1~deb12u1 arm64 [upgradable from: 3.0.11-1~deb12u2]\n"
      "curl/bookworm-security,now 7.88.1-10+deb12u8 arm64 [upgradable from: 7.88.1-10+deb12u5]\n"
      "tzdata/stable-updates/main 2024a-0+deb12u1 all [upgradable from: 2023c-5]\n"
      "nosuite 1.0 arm64 [upgradable from: 0.9]\n"
      "bash/bookworm,now 5.2.15-2+b2 arm64 [installed]\n";
  // The version inside the brackets becomes "version" and the one after the suite becomes
  // "newVersion". For curl, ",now" goes with the suite and reaches neither field. The order is
  // that of the input, openssl before curl, where ParsePackages would have sorted them.
  EXPECT_EQ(Json(ParseUpgradableList(output)),
            R"([{"name":"openssl","version":"3.0.11-1~deb12u2","architecture":"arm64",)"
            R"("size":{"value":0,"unit":"KB"},"description":"","newVersion":"3.0.15-1~deb12u1"},)"
            R"({"name":"curl","version":"7.88.1-10+deb12u5","architecture":"arm64",)"
            R"("size":{"value":0,"unit":"KB"},"description":"","newVersion":"7.88.1-10+deb12u8"},)"
            // The name takes as much as leaves one "/suite" for the group after it.
            R"({"name":"tzdata/stable-updates","version":"2023c-5","architecture":"all",)"
            R"("size":{"value":0,"unit":"KB"},"description":"","newVersion":"2024a-0+deb12u1"}])");
}

// ApplyPackageInfo changes a package that already exists, so each case checks two outcomes: what a
// matching line sets, and what stays untouched when no line matches.
TEST(OnlineUpgradeMapperTest, PackageInfo) {
  struct Case {
    std::string output;
    // -1 means the size was never set. 0 means an "Installed-Size: " line was found but its value,
    // such as "5k", is not a whole number.
    int64_t size;
    std::string description;
  } cases[] = {
      {"Package: curl\nInstalled-Size: 504\nDescription-en: command line tool  \n more text\n", 504,
       "command line tool"},
      {"Installed-Size: 1\nInstalled-Size:  7 \nDescription-en: a\nDescription-en: b\n", 7, "b"},
      {"Installed-Size:504\n", -1, ""},  // no blank after the colon: left as it was
      {"Installed-Size: 5k\n", 0, ""},
      {"Description-en:x\n", -1, ""},
      {"Description: not the English one\nInstalled-Size 9\n", -1, ""},
  };
  for (const Case& c : cases) {
    // The starting size of -1 is a value none of the inputs contains. Starting from 0 would make
    // "line not recognised" and "number not readable" look the same.
    UpgradablePackage p{.size = {.value = -1, .unit = "KB"}};
    ApplyPackageInfo(c.output, p);
    EXPECT_EQ(p.size.value, c.size) << c.output;
    EXPECT_EQ(p.description, c.description) << c.output;
  }
}

// Only two of the lines may survive. jq has no bracketed installed version, so it would be a new
// package; "Conf" repeats a package already listed by "Inst"; and the last line starts with a
// blank, so it does not begin with "Inst". The trailing " []" after curl must not stop that line
// from matching.
TEST(OnlineUpgradeMapperTest, DryRun) {
  const std::string output =
      "Reading package lists...\n"
      "The following packages will be upgraded:\n  libcurl4 curl\n"
      "Inst libcurl4 [7.88.1-10+deb12u5] (7.88.1-10+deb12u8 Debian-Security:12/stable-security [arm64])\n"
      "Inst jq (1.6-2.1 Debian:12.5/stable [arm64])\n"
      "Inst curl [7.88.1-10+deb12u5] (7.88.1-10+deb12u8 Debian-Security:12/stable-security [arm64]) []\n"
      "Conf curl (7.88.1-10+deb12u8 Debian-Security:12/stable-security [arm64])\n"
      " Inst x [1] (2)\n";
  // The unit is empty here, while ParseUpgradableList gives "KB" with the same size of 0. Code
  // that shares results of both readers has to allow for either.
  EXPECT_EQ(Json(ParseDryRun(output)),
            R"([{"name":"libcurl4","version":"7.88.1-10+deb12u5","architecture":"","size":{"value":0,"unit":""},)"
            R"("description":"","newVersion":"7.88.1-10+deb12u8"},)"
            R"({"name":"curl","version":"7.88.1-10+deb12u5","architecture":"","size":{"value":0,"unit":""},)"
            R"("description":"","newVersion":"7.88.1-10+deb12u8"}])");
}

TEST(OnlineUpgradeMapperTest, OneLineSources) {
  struct Case {
    std::string what, content, json;
  } cases[] = {
      {"options keep their brackets",
       "deb [arch=arm64 signed-by=/usr/share/keyrings/orvel.gpg] https://repo.orvel.example/krt3 bookworm main "
       "contrib\n",
       R"([{"type":"deb","options":"[arch=arm64 signed-by=/usr/share/keyrings/orvel.gpg]",)"
       R"("uri":"https://repo.orvel.example/krt3","suite":"bookworm","components":["main","contrib"]}])"},
      {"comments, empty lines and lines without components are skipped; lines are trimmed",
       "# deb http://deb.debian.org/debian bookworm main\n\n"
       "deb http://deb.debian.org/debian bookworm\n"
       "  deb-src\thttp://deb.debian.org/debian   bookworm-updates main  non-free-firmware  \n",
       R"([{"type":"deb-src","options":"","uri":"http://deb.debian.org/debian","suite":"bookworm-updates",)"
       R"("components":["main","non-free-firmware"]}])"},
      {"every white-space byte splits fields, as apt splits them: no field holds one",
       "deb http://a/\vb stable main\ndeb\vhttp://c\fbookworm\rmain\n",
       R"([{"type":"deb","options":"","uri":"http://a/","suite":"b","components":["stable","main"]},)"
       R"({"type":"deb","options":"","uri":"http://c","suite":"bookworm","components":["main"]}])"},
      {"nothing", "", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(ParseSourceList(c.content)), c.json) << c.what;
}

TEST(OnlineUpgradeMapperTest, StanzaSources) {
  // Builds the expected object for one source. Suite and component are fixed, so the cases using
  // it must keep "bookworm" and "main" and vary only type and URI.
  auto src = [](const std::string& type, const std::string& uri) {
    return R"({"type":")" + type + R"(","options":"","uri":")" + uri +
           R"(","suite":"bookworm","components":["main"]})";
  };
  struct Case {
    std::string what, content, json;
  } cases[] = {
      {"types outermost, then URIs, then suites",
       "Types: deb deb-src\nURIs: http://a http://b\nSuites: bookworm\nComponents: main\n",
       "[" + src("deb", "http://a") + "," + src("deb", "http://b") + "," + src("deb-src", "http://a") + "," +
           src("deb-src", "http://b") + "]"},
      {"disabled", "Types: deb\nURIs: http://a\nSuites: bookworm\nComponents: main\nEnabled: no\n", "[]"},
      {"enabled only by exactly yes", "Enabled: Yes\nTypes: deb\nURIs: http://a\nSuites: bookworm\nComponents: main\n",
       "[]"},
      {"without components", "Types: deb\nURIs: http://a\nSuites: bookworm\n", "[]"},
      {"a line of blanks does not end a stanza; an empty one does",
       "Types: deb\n  \nURIs: http://a\nSuites: bookworm\nComponents: main\n\nTypes: deb\nURIs: http://b\n",
       "[" + src("deb", "http://a") + "]"},
      {"options trimmed; later fields replace earlier; other fields and case differences ignored",
       "Types: deb-src\nTypes: deb\nOptions:  signed-by=/k.gpg \nurIs: http://x\nURIs: http://a\n"
       "Suites: bookworm\nComponents: main\nSigned-By: /k.gpg\n # comment\n",
       R"([{"type":"deb","options":"signed-by=/k.gpg","uri":"http://a","suite":"bookworm","components":["main"]}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(ParseSourceDeb822(c.content)), c.json) << c.what;
}

}  // namespace
}  // namespace orvel::edge::osi::online
