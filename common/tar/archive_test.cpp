/*
 * Tests packing, extraction, the dry run and the entry reader on real files in a scratch
 * directory. Archives come from Tar and ToTarGZWriter, or are put together entry by entry with
 * ArchiveBuilder; ReadEntries decodes packed output with libarchive directly, so packing is not
 * judged by the project's own extraction. ArchiveTest holds the scratch directory, the input
 * counter and the link policy, and UntarTest repeats its cases under both policies. Many checks
 * compare whole error messages, so a change of wording fails here even when the behaviour stays
 * the same.
 */
#include "common/tar/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/tar/archive_testutil.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"

namespace orvel::tar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ArchiveBuilder;

using orvel::testutil::ReadFile;
using orvel::testutil::WriteFile;

// The same size and seed give the same bytes again, which lets a test regenerate the expected body
// instead of keeping it. Random data hardly compresses, so gzip streams made from it stay large
// enough to be cut in the middle.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The writer keeps only the pointer, so the string must outlive it. It appends without clearing: a
// string passed to a second Tar call holds both outputs.
Writer StringWriter(std::string* out) {
  return [out](std::string_view d) -> Status {
    out->append(d);
    return {};
  };
}

// An entry as a reader sees it.
struct Seen {
  std::string name;
  int type;  // AE_IF*
  int64_t size;
  // Empty when the entry is not a symbolic link.
  std::string link;
  std::string body;
  mode_t perm;
};

// Accepts plain and gzip input alike. A damaged stream ends the loop and fails the EOF check at
// the bottom, but the entries read up to then are still returned.
std::vector<Seen> ReadEntries(const std::string& bytes) {
  std::vector<Seen> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // libarchive reuses the entry and its strings at the next header, so everything is copied into
    // Seen at once.
    Seen s{archive_entry_pathname(e), static_cast<int>(archive_entry_filetype(e)), archive_entry_size(e),
           archive_entry_symlink(e) ? archive_entry_symlink(e) : "", "", archive_entry_perm(e)};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) s.body.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(s));
  }
  // The loop ends on any code other than OK or WARN; only a proper end of archive is acceptable
  // here.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

std::vector<std::string> Names(const std::vector<Seen>& entries) {
  std::vector<std::string> names;
  for (const Seen& s : entries) names.push_back(s.name);
  return names;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // P("") is the scratch directory with a trailing slash, the form the packing tests pass as the
  // prefix to drop.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  // Untar of `bytes` written to a file first, so the input is seekable.
  Status UntarBytes(const std::string& bytes, const std::string& target, bool hex = false, int64_t limit = 0) {
    // The counter gives each call its own input file (input-1, input-2 and so on), so several
    // calls in one test never share one.
    std::string path = P("input-" + std::to_string(++inputs_));
    WriteFile(path, bytes);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A limit of 0 means no limit: tests that leave it out extract bodies of 200 KiB. Whether the
    // input is gzip is not passed, so Untar has to find that out from the bytes.
    return Untar(fd.get(), target, {.hex = hex, .max_size = limit, .links = links_});
  }

  // Must stay declared before dir_, whose initializer asks it for the path.
  orvel::testutil::ScratchDir scratch_{"archive_test"};
  std::string dir_ = scratch_.path();
  int inputs_ = 0;
  // Plain ArchiveTest cases extract with this policy unless they change it; UntarTest overwrites
  // it for each run.
  LinkPolicy links_ = LinkPolicy::kRefuse;
};

// Extraction, run with either link policy: what one refuses the other refuses too,
// unless a link leads somewhere inside the target.
class UntarTest : public ArchiveTest, public ::testing::WithParamInterface<LinkPolicy> {
 protected:
  // Runs before each test body, so UntarBytes and the direct Untar calls that pass links_ use the
  // policy under test.
  void SetUp() override { links_ = GetParam(); }
};

// The name generator ends each test name in "/Refused" or "/Inside", so a failure shows which
// policy it happened under.
INSTANTIATE_TEST_SUITE_P(Links, UntarTest, ::testing::Values(LinkPolicy::kRefuse, LinkPolicy::kInside),
                         [](const ::testing::TestParamInfo<LinkPolicy>& p) {
                           return std::string(p.param == LinkPolicy::kRefuse ? "Refused" : "Inside");
                         });

// ---------------------------------------------------------------------------------
// Writing and reading back

TEST_F(ArchiveTest, RoundTripKeepsTreeContentModesAndLinks) {
  const std::string big = RandomBytes(200 * 1024 + 7, 1);  // several buffers' worth
  // The tree mixes nested and empty directories, a non-ASCII name, a link and a fifo. The mode
  // 0640 differs from a usual default of 0644, so a mode lost on the way would show at the end.
  fs::create_directories(P("src/top/sub/deeper"));
  fs::create_directories(P("src/top/empty"));
  WriteFile(P("src/top/a.txt"), "alpha\n", 0640);
  WriteFile(P("src/top/sub/deeper/b.bin"), big, 0755);
  WriteFile(P("src/top/\xc3\xbc.txt"), "umlaut");
  fs::create_symlink("a.txt", P("src/top/link"));
  ASSERT_EQ(::mkfifo(P("src/top/fifo").c_str(), 0644), 0);  // skipped, never opened
  WriteFile(P("src/single.txt"), "one");

  for (bool gzip : {false, true}) {
    for (bool hex : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "gzip=" << gzip << " hex=" << hex);
      std::string bytes;
      ASSERT_TRUE(Tar(StringWriter(&bytes),
                      {{P("src/top"), P("src/")}, {P("src/single.txt"), P("src/")}}, gzip, hex));
      // The comparison yields a bool that must equal gzip, so this checks both that compressed
      // output has the magic and that plain output lacks it.
      EXPECT_EQ(bytes.substr(0, 2) == "\x1f\x8b", gzip);

      std::vector<Seen> entries = ReadEntries(bytes);
      // Entries come depth first, with siblings in byte order: the name starting with byte 0xc3
      // sorts after "sub". Directories end in a slash, the fifo is absent, and the second source
      // follows the first. The indexes used below depend on this order.
      EXPECT_THAT(Names(entries), ElementsAre("top/", "top/a.txt", "top/empty/", "top/link", "top/sub/",
                                              "top/sub/deeper/", "top/sub/deeper/b.bin", "top/\xc3\xbc.txt",
                                              "single.txt"));
      EXPECT_EQ(entries[3].type, AE_IFLNK);
      EXPECT_EQ(entries[3].link, "a.txt");
      // Hexadecimal bodies take two characters a byte, and the header has to declare that: 204807
      // bytes become 409614.
      EXPECT_EQ(entries[6].size, static_cast<int64_t>(hex ? 2 * big.size() : big.size()));
      if (hex) {
        EXPECT_EQ(entries[1].body, "616c7068610a");
      }

      std::string out = P(fmt::format("out-{}-{}", gzip, hex));
      // Only hex is passed on. Nothing in the archive marks a hexadecimal body, so extraction must
      // be told what packing was told.
      Status s = UntarBytes(bytes, out, hex);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(ReadFile(out + "/top/a.txt"), "alpha\n");
      EXPECT_EQ(ReadFile(out + "/top/sub/deeper/b.bin"), big);
      EXPECT_EQ(ReadFile(out + "/top/\xc3\xbc.txt"), "umlaut");
      EXPECT_EQ(ReadFile(out + "/single.txt"), "one");
      EXPECT_TRUE(fs::is_directory(out + "/top/empty"));
      EXPECT_EQ(fs::read_symlink(out + "/top/link"), "a.txt");
      // symlink_status does not follow links, so a dangling link at this path would count as
      // existing too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/top/fifo")));
      struct stat st {};
      ASSERT_EQ(::stat((out + "/top/a.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

// The prefix is removed wherever it occurs in the path, not just at the front: "--" turns
// "a--b/c/--f" into "ab/c/f". A slash left in front is dropped as well, which is why the prefixes
// "data/" and "data" give the same names and substr(1) is applied to the expected absolute paths.
// The "--" row needs a scratch path that holds no "--" itself.
TEST_F(ArchiveTest, EntryNamesDropThePrefixEverywhere) {
  fs::create_directories(P("data/logs"));
  WriteFile(P("data/logs/x"), "x");
  fs::create_directories(P("a--b/c"));
  WriteFile(P("a--b/c/--f"), "f");
  struct Case {
    TarSource src;
    std::vector<std::string> want;
  } cases[] = {
      {{P("data/logs"), P("data/")}, {"logs/", "logs/x"}},
      {{P("data/logs"), P("data")}, {"logs/", "logs/x"}},
      {{P("data/logs"), P("data/logs")}, {"x"}},  // the removed directory itself has no entry
      {{P("a--b/c/--f"), "--"}, {(P("ab/c/f")).substr(1)}},
      {{P("data/logs/x"), ""}, {P("data/logs/x").substr(1)}},
  };
  for (const Case& c : cases) {
    std::string bytes;
    ASSERT_TRUE(Tar(StringWriter(&bytes), {c.src}, false, false));
    EXPECT_EQ(Names(ReadEntries(bytes)), c.want) << c.src.Name << " - " << c.src.IgnorePrefix;
  }
}

TEST_F(ArchiveTest, TarSourcesThatAreLinksOrMissing) {
  fs::create_directories(P("realdir"));
  WriteFile(P("realdir/f"), "f");
  WriteFile(P("realfile"), "content");
  fs::create_symlink(P("realdir"), P("dirlink"));
  fs::create_symlink(P("realfile"), P("filelink"));
  fs::create_symlink(P("nowhere"), P("dangling"));

  std::string bytes;
  // One call packs both kinds of link, to show that a link to a directory and a link to a file are
  // treated differently.
  ASSERT_TRUE(Tar(StringWriter(&bytes), {{P("dirlink"), P("")}, {P("filelink"), P("")}}, false, false));
  std::vector<Seen> entries = ReadEntries(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "dirlink");  // packed as the link itself, not walked
  EXPECT_EQ(entries[0].type, AE_IFLNK);
  EXPECT_EQ(entries[1].name, "filelink");  // packed as the file it points to
  EXPECT_EQ(entries[1].type, AE_IFREG);
  EXPECT_EQ(entries[1].body, "content");

  // A dangling link fails exactly like a missing file, because the link is followed when the
  // source is examined. The message names the source as given, not the link's target.
  for (const std::string& name : {P("missing"), P("dangling")}) {
    Status s = Tar(StringWriter(&bytes), {{name, ""}}, false, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "stat " + name + ": no such file or directory");
  }
}

TEST_F(ArchiveTest, OutputFailuresAreReturned) {
  fs::create_directories(P("d"));
  WriteFile(P("d/f"), RandomBytes(100 * 1024, 2));
  WriteFile(P("g"), RandomBytes(10 * 1024, 5));  // more than the failing writer takes
  // The checks below use Is with this object, so the writer's own error has to survive any
  // wrapping that packing adds on the way out.
  const Error broken = Error::New("write out: broken pipe");
  // With 0 the very first write is refused; with 3000 some output may get through before the
  // failure. The random contents keep the compressed output above 3000 bytes as well.
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{3000}}) {
    std::size_t taken = 0;
    Writer out = [&](std::string_view d) -> Status {
      // A chunk that would pass the limit is refused whole and not counted, so a later smaller
      // chunk could still be accepted. The packer must therefore remember the first failure rather
      // than rely on the next write failing too.
      if (taken + d.size() > fail_after) return Fail(broken);
      taken += d.size();
      return {};
    };
    for (const std::string& src : {P("d"), P("g")}) {
      for (bool gzip : {false, true}) {
        SCOPED_TRACE(::testing::Message() << src << " gzip=" << gzip << " after=" << fail_after);
        // The writer shares this counter across calls; without the reset a later call would start
        // with part of its allowance used up.
        taken = 0;
        Status s = Tar(out, {{src, dir_}}, gzip, false);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(broken)) << s.error().message();
        taken = 0;
        s = ToTarGZWriter({{src, dir_}}, out, false);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(broken)) << s.error().message();
      }
    }
  }
}

// The length of a plain tar stream is known before it is written, whatever its entries
// need: long and non-ASCII names (extended headers), links, empty files, bodies of
// several buffers, hexadecimal bodies. A file that grows afterwards makes the stream
// longer, and a source that can't be packed fails alike.
TEST_F(ArchiveTest, TarSizeIsTheLengthTarWrites) {
  fs::create_directories(P("size/tree/" + std::string(120, 'd')));
  // The entry name is "tree/" plus 120, a slash and 150 more characters, 276 in all. A ustar
  // header can hold at most 255 between its prefix and name fields, so this one needs an extended
  // header.
  WriteFile(P("size/tree/" + std::string(120, 'd') + "/" + std::string(150, 'f')), "deep");
  WriteFile(P("size/tree/\xc3\xbc-\xe6\x97\xa5.txt"), "umlaut");
  WriteFile(P("size/tree/empty"), "");
  // At 200 characters the target does not fit the 100-byte link field of a tar header.
  fs::create_symlink(std::string(200, 'l'), P("size/tree/longlink"));
  // The size is 197121 bytes, one more than a multiple of 512, so the padding of the last block is
  // 511 bytes. An estimate that left out padding would be visibly short.
  WriteFile(P("size/big.bin"), RandomBytes(3 * 64 * 1024 + 513, 4));
  WriteFile(P("size/info"), "MODEL_NAME=x\n");
  struct Case {
    const char* what;
    std::vector<TarSource> sources;
  } cases[] = {
      {"a tree", {{P("size/tree"), P("size/")}}},
      {"files", {{P("size/big.bin"), P("size/")}, {P("size/info"), P("size/")}}},
      {"nothing", {}},
  };
  // The empty source list is measured too, so whatever ends an archive without entries has to be
  // part of the computed size.
  for (const Case& c : cases) {
    for (bool hex : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << " hex=" << hex);
      auto size = TarSize(c.sources, hex);
      ASSERT_TRUE(size) << size.error().message();
      std::string bytes;
      ASSERT_TRUE(Tar(StringWriter(&bytes), c.sources, false, hex));
      EXPECT_EQ(*size, bytes.size());
    }
  }

  // Index 1 is the "files" row; moving rows in the table changes what is tested here.
  const std::vector<TarSource> files = cases[1].sources;
  auto before = TarSize(files, false);
  ASSERT_TRUE(before);
  // The file grows from 13 to 613 bytes and so from one 512-byte block to two. Growth within the
  // first block would vanish in the padding and leave the length unchanged.
  WriteFile(P("size/info"), "MODEL_NAME=x\n" + std::string(600, '#'));
  std::string bytes;
  ASSERT_TRUE(Tar(StringWriter(&bytes), files, false, false));
  EXPECT_GT(bytes.size(), *before);

  auto missing = TarSize({{P("size/none"), ""}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + P("size/none") + ": no such file or directory");
}

// The prefix equals the source directory, so the directory itself gets no entry and its contents
// land at the top level. The fifo is kept as an entry here, whereas Tar leaves it out in the round
// trip above.
TEST_F(ArchiveTest, ToTarGZWriterPacksContentsAndKeepsLinks) {
  fs::create_directories(P("export/sub"));
  WriteFile(P("export/a.csv"), "a,b\n");
  WriteFile(P("export/.hidden"), "h");
  WriteFile(P("export/sub/b.csv"), "c,d\n");
  fs::create_symlink("/etc/hostname", P("export/link"));
  ASSERT_EQ(::mkfifo(P("export/pipe").c_str(), 0644), 0);  // a header only, never opened

  std::string bytes;
  ASSERT_TRUE(ToTarGZWriter({{P("export"), P("export/")}}, StringWriter(&bytes), false));
  ASSERT_EQ(bytes.substr(0, 2), "\x1f\x8b");
  std::vector<Seen> entries = ReadEntries(bytes);
  EXPECT_THAT(Names(entries), ElementsAre(".hidden", "a.csv", "link", "pipe", "sub/", "sub/b.csv"));
  EXPECT_EQ(entries[1].body, "a,b\n");
  EXPECT_EQ(entries[2].link, "/etc/hostname");
  EXPECT_EQ(entries[3].type, AE_IFIFO);

  // The first source is fine, so this shows that one missing source fails the whole call. The
  // message has a lead-in that Tar's own message for the same case lacks.
  Status s = ToTarGZWriter({{P("export/a.csv"), P("")}, {P("gone"), ""}}, StringWriter(&bytes), false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to get file info: stat " + P("gone") + ": no such file or directory");
}

// ---------------------------------------------------------------------------------
// Extraction of hostile archives

TEST_P(UntarTest, EntriesThatClimbOutAreRefused) {
  // Names are judged after cleaning: "a/../b" stays inside and lands at "b", while "a/../../x"
  // climbs one level above the target. A leading slash is dropped rather than refused, and "..foo"
  // is an ordinary name although it starts with two dots.
  struct Case {
    std::string name;
    bool ok;
    std::string lands;  // where an accepted entry is written, below the target
  } cases[] = {
      {"../x", false, ""},        {"a/../../x", false, ""}, {"/../x", false, ""},
      {"sub/../../../x", false, ""},
      {"/abs", true, "abs"},      {"//abs2", true, "abs2"}, {"a/../b", true, "b"},
      {"..foo", true, "..foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = P("t");
    fs::remove_all(target);
    // The target is P("t"), so "../x" would land at P("x"). Removing it first makes the existence
    // check below belong to this row.
    fs::remove_all(P("x"));
    // An entry in front of the tested one shows that extraction works through the archive in order
    // and does not undo earlier files when a later name is refused.
    std::string bytes = ArchiveBuilder().File("first", "1").File(c.name, "payload").Finish();
    Status s = UntarBytes(bytes, target);
    EXPECT_EQ(ReadFile(target + "/first"), "1");  // entries before a refusal stay
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(ReadFile(target + "/" + c.lands), "payload");
    } else {
      ASSERT_FALSE(s);
      // JoinPath cleans its result, so for "../x" the message shows the path beside the target
      // where the file would have gone.
      EXPECT_EQ(s.error().message(), "illegal file path: " + JoinPath(target, c.name));
      EXPECT_FALSE(fs::exists(P("x")));
      EXPECT_FALSE(fs::exists("/x"));
    }
  }
}

// Each row first makes a link, which is accepted, and then an entry that leads through or onto it,
// which is refused. The links lead out of the target, so both policies must agree. For "d/up" the
// target "../../outside" is resolved from t/d: one step up is t, the second is the scratch
// directory, where "outside" lies.
TEST_P(UntarTest, NothingIsWrittenThroughSymbolicLinks) {
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    std::string illegal;  // the entry refused, below the target
  } cases[] = {
      {"file below a link", [&] { return ArchiveBuilder().Symlink("l", P("outside")).File("l/evil", "x").Finish(); },
       "l/evil"},
      {"file onto a link", [&] { return ArchiveBuilder().Symlink("l", P("outside/victim")).File("l", "x").Finish(); },
       "l"},
      {"directory below a link", [&] { return ArchiveBuilder().Symlink("l", P("outside")).Dir("l/d").Finish(); },
       "l/d"},
      {"link below a link", [&] { return ArchiveBuilder().Symlink("l", P("outside")).Symlink("l/m", "/").Finish(); },
       "l/m"},
      {"relative link deeper", [&] {
         return ArchiveBuilder().Dir("d").Symlink("d/up", "../../outside").File("d/up/evil", "x").Finish();
       },
       "d/up/evil"},
      {"gzip too", [&] { return ArchiveBuilder(true).Symlink("l", P("outside")).File("l/evil", "x").Finish(); },
       "l/evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("t"));
    fs::remove_all(P("outside"));
    // Recreated for each row with a single file, so the count below can detect anything written
    // there by that row alone.
    fs::create_directories(P("outside"));
    WriteFile(P("outside/victim"), "untouched");
    Status s = UntarBytes(c.archive(), P("t"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "illegal file path: " + P("t/" + c.illegal));
    EXPECT_EQ(ReadFile(P("outside/victim")), "untouched");
    // Only the victim may be left; a directory, file or link made through the link would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("outside")), fs::directory_iterator()), 1);
  }

  // A link that was already in the target is refused the same way.
  fs::remove_all(P("t"));
  fs::create_directories(P("t"));
  fs::create_symlink(P("outside"), P("t/pre"));
  Status s = UntarBytes(ArchiveBuilder().File("pre/evil", "x").Finish(), P("t"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "illegal file path: " + P("t/pre/evil"));
  EXPECT_FALSE(fs::exists(P("outside/evil")));
}

// Links are resolved step by step from where they stand. In the chain, a leads to b and b to
// "d/./e/..", which is d, so "a/e/f" lands in d/e/f. A link to ".." is refused even though "l/t/f"
// would come back into the target, because the path leaves it on the way.
TEST_F(ArchiveTest, LinksInsideTheTargetAreFollowedWhenAllowed) {
  links_ = LinkPolicy::kInside;
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    std::string file;  // below the target: where "x" lands; empty: "illegal file path: <target>/<refused>"
    std::string refused;
  } cases[] = {
      {"relative link to a directory",
       [&] { return ArchiveBuilder().Dir("d").Symlink("l", "d").File("l/f", "x").Finish(); }, "d/f", ""},
      {"absolute link into the target",
       [&] { return ArchiveBuilder().Dir("d").Symlink("l", P("t/d")).File("l/f", "x").Finish(); }, "d/f", ""},
      {"chain of links",
       [&] { return ArchiveBuilder().Dir("d/e").Symlink("a", "b").Symlink("b", "d/./e/..").File("a/e/f", "x").Finish(); },
       "d/e/f", ""},
      {"file onto a link to a file",
       [&] { return ArchiveBuilder().File("real", "old").Symlink("l", "real").File("l", "x").Finish(); }, "real", ""},
      {"link pointing out, never used",
       [&] { return ArchiveBuilder().Symlink("out", "/etc/passwd").File("f", "x").Finish(); }, "f", ""},
      {"link up and back in", [&] { return ArchiveBuilder().Dir("d").Symlink("d/l", "../d").File("d/l/f", "x").Finish(); },
       "d/f", ""},
      {"link to the target's parent", [&] { return ArchiveBuilder().Symlink("l", "..").File("l/t/f", "x").Finish(); },
       "", "l/t/f"},
      {"absolute link beside the target",
       [&] { return ArchiveBuilder().Symlink("l", P("t2")).Dir("l/d").Finish(); }, "", "l/d"},
      {"loop", [&] { return ArchiveBuilder().Symlink("a", "b").Symlink("b", "a").File("a/f", "x").Finish(); }, "",
       "a/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("t"));
    Status s = UntarBytes(c.archive(), P("t"));
    if (!c.file.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(ReadFile(P("t/" + c.file)), "x");
      continue;
    }
    ASSERT_FALSE(s);
    // A loop has no destination to judge, so it fails as an ordinary open error instead of an
    // illegal path; only the beginning is compared, without the system's text.
    EXPECT_THAT(s.error().message(), StartsWith(c.refused == "a/f" ? "open " + P("t/a/f")
                                                                   : "illegal file path: " + P("t/" + c.refused)));
    // "t2" begins with the same characters as the target "t", so a check that compared the paths
    // as plain strings would wrongly take it for inside.
    EXPECT_FALSE(fs::exists(P("t2")));
  }
  // Links are made as written, also those pointing out.
  fs::remove_all(P("t"));
  ASSERT_TRUE(UntarBytes(ArchiveBuilder().Symlink("out", "/etc/passwd").Finish(), P("t")));
  EXPECT_EQ(fs::read_symlink(P("t/out")), "/etc/passwd");
}

// The number in each message is the character code of the tar type digit: 49 is '1' for a hard
// link, 51 and 52 are '3' and '4' for devices, 54 is '6' for a fifo. A hard link is refused even
// when it names a file extracted just before.
TEST_P(UntarTest, LinksAndSpecialFilesAreUnsupported) {
  struct Case {
    std::string archive;
    std::string want;
  } cases[] = {
      {ArchiveBuilder().File("a", "a").Hardlink("hl", "a").Finish(), "unsupported type: 49 in hl"},
      {ArchiveBuilder().Hardlink("hl2", "/etc/passwd").Finish(), "unsupported type: 49 in hl2"},
      {ArchiveBuilder().Special("null", AE_IFCHR).Finish(), "unsupported type: 51 in null"},
      {ArchiveBuilder().Special("sda", AE_IFBLK).Finish(), "unsupported type: 52 in sda"},
      {ArchiveBuilder().Special("fifo", AE_IFIFO).Finish(), "unsupported type: 54 in fifo"},
  };
  for (const Case& c : cases) {
    fs::remove_all(P("t"));
    Status s = UntarBytes(c.archive, P("t"));
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // The fifo row is the last one, so the target still holds what that row left; keep it last or
  // this check loses its meaning.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("t/fifo"))));
}

TEST_P(UntarTest, FilesGetNoSetIdBitsAndReplaceOldContent) {
  fs::create_directories(P("t"));
  WriteFile(P("t/old"), "a much longer old content");
  // "new" is shorter than the old content, so a file opened without truncation would keep the old
  // tail. Mode 06755 carries the set-user-ID and set-group-ID bits.
  std::string bytes = ArchiveBuilder().File("old", "new").File("suid", "#!/bin/sh\n", 06755).Finish();
  ASSERT_TRUE(UntarBytes(bytes, P("t")));
  EXPECT_EQ(ReadFile(P("t/old")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(P("t/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // The ordinary owner bits must survive the removal of the special ones, so clearing the mode
  // altogether would not pass.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

// A tar whose pax header declares 10 bytes while its sparse map delivers 100000: a
// lying header that libarchive's writer refuses to produce, so it is assembled here.
std::string LyingSparseTar() {
  // Fills one 512-byte header block with fields at their fixed offsets; everything left unset
  // stays zero.
  auto header = [](const std::string& name, char type, std::size_t size) {
    std::string h(512, '\0');
    // Replaces as many characters as it writes, so the block keeps its length of 512 and later
    // fields keep their offsets.
    auto put = [&](std::size_t off, const std::string& v) { h.replace(off, v.size(), v); };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Numeric fields hold octal text: 100000 becomes "00000303240", and the zero byte already
    // behind it ends the field.
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    h[156] = type;
    // The literal is split so that the digits after the zero byte are not read as part of the
    // escape. The explicit length of 8 keeps that embedded zero in the string.
    put(257, std::string("ustar\0" "00", 8));
    // The checksum is defined over the header with its own field taken as eight spaces, so these
    // must be in place before the sum is formed; the result then overwrites them.
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    return h;
  };
  // A pax record starts with its own total length, which includes the digits of that length. For
  // "GNU.sparse.size=10", 18 characters, the search starts at 21 and settles at 22: two digits, a
  // space, 18 characters and a newline.
  auto record = [](const std::string& kv) {
    std::size_t len = kv.size() + 3;  // " ", "\n" and at least one digit
    while (std::to_string(len).size() + kv.size() + 2 != len) ++len;
    return std::to_string(len) + " " + kv + "\n";
  };
  std::string pax = record("GNU.sparse.size=10") + record("GNU.sparse.numblocks=1") +
                    record("GNU.sparse.offset=0") + record("GNU.sparse.numbytes=100000");
  auto pad = [](std::string s) {
    // Rounds up to whole blocks, so 100000 bytes become 100352. A length that is already a
    // multiple of 512 stays as it is.
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
  };
  // The extended header has to come directly before the file header it describes. The two zero
  // blocks at the end mark the end of the archive.
  return header("PaxHeaders/liar", 'x', pax.size()) + pad(pax) + header("liar", '0', 100000) +
         pad(std::string(100000, 'x')) + std::string(1024, '\0');
}

TEST_P(UntarTest, SizeLimitHoldsForDeclaredAndWrittenBytes) {
  Status s = UntarBytes(ArchiveBuilder().File("a", std::string(60, 'a')).File("b", std::string(50, 'b')).Finish(),
                        P("t"), false, 100);
  ASSERT_FALSE(s);
  // 60 bytes are already written and the second header declares 50, so 110 is known before any of
  // b is read. That is why b does not even exist afterwards.
  EXPECT_EQ(s.error().message(), "uncompressed size exceeds max size: actual 110, max 100");
  EXPECT_EQ(ReadFile(P("t/a")), std::string(60, 'a'));
  EXPECT_FALSE(fs::exists(P("t/b")));

  // Directories and links do not count; exactly the limit is fine.
  ASSERT_TRUE(UntarBytes(ArchiveBuilder().Dir("d").Symlink("l", "d").File("d/f", std::string(100, 'f')).Finish(),
                         P("t2"), false, 100));

  // The declared 10 bytes pass the check on the header, so only counting what is really written
  // can stop this entry at 1000. The actual figure depends on how the data arrives, and is
  // therefore not compared.
  s = UntarBytes(LyingSparseTar(), P("t3"), false, 1000);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("uncompressed size exceeds max size: actual "));
  EXPECT_THAT(s.error().message(), HasSubstr(", max 1000"));
  // The file may exist by then, but the limit has to be applied before a chunk is written, not
  // after.
  EXPECT_LE(fs::file_size(P("t3/liar")), 1000u);
}

TEST_P(UntarTest, DamagedStreamsFail) {
  const std::string body = RandomBytes(200 * 1024, 3);
  // The body hardly compresses, so half of the stream ends well inside the data. Dropping 8 bytes
  // takes away just the gzip trailer with its checksum and length: the data is whole, but the
  // stream still has to fail.
  std::string gz = ArchiveBuilder(true).File("f", body).Finish();
  std::string plain = ArchiveBuilder().File("f", body).Finish();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"gzip cut short", gz.substr(0, gz.size() / 2)},
      {"gzip without its end", gz.substr(0, gz.size() - 8)},
      {"tar cut in a body", plain.substr(0, 4096)},
      {"bad gzip header", std::string("\x1f\x8b\x00\x00garbage", 11)},
      {"not an archive", std::string(2048, 'z')},
      {"one byte", "x"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    Status s = UntarBytes(c.bytes, P("t"));
    ASSERT_FALSE(s) << c.what;
    // The wording comes from different layers for these rows, so the test asks only for some
    // message.
    EXPECT_FALSE(s.error().message().empty()) << c.what;
  }
}

TEST_P(UntarTest, BadHexBodiesFail) {
  // The first body contains a character that is no hexadecimal digit, the second has an odd number
  // of digits.
  for (const std::string& body : {std::string("61z2"), std::string("616")}) {
    Status s = UntarBytes(ArchiveBuilder().File("f", body).Finish(), P("t"), true);
    ASSERT_FALSE(s) << body;
    EXPECT_THAT(s.error().message(), StartsWith("encoding/hex: "));
  }
}

// A Reader over `bytes` handing out at most `step` bytes a call, failing with "transfer
// cut" once `fail_at` bytes are out.
Reader ChunkedReader(std::string bytes, std::size_t step, std::size_t fail_at = std::string::npos) {
  // The position lives in the closure, so a Reader can be used for one pass; a copy continues from
  // the position it was copied at.
  return [bytes = std::move(bytes), step, fail_at, pos = std::size_t{0}](char* buf,
                                                                          std::size_t n) mutable -> Result<std::size_t> {
    // Comes before the length calculation, because fail_at - pos must not fall below zero.
    if (pos >= fail_at) return Fail(Error::New("transfer cut"));
    // Once the bytes are used up this is 0, which tells the caller that the input has ended.
    const std::size_t take = std::min({n, step, bytes.size() - pos, fail_at - pos});
    std::copy_n(bytes.data() + pos, take, buf);
    pos += take;
    return take;
  };
}

// With a Reader the caller's flag decides and the content is not used to correct it, so a wrong
// flag is an error in both directions. Empty input said to be plain is an archive without entries,
// unlike an empty descriptor in DamagedStreamsFail. The cut at 4 bytes falls behind the two magic
// bytes but still within the 10-byte gzip header.
TEST_P(UntarTest, AReaderInputIsCompressedWhenTheCallerSays) {
  const std::string body = RandomBytes(150 * 1024, 5);
  const std::string plain = ArchiveBuilder().Dir("d").File("d/f", body).Finish();
  const std::string gz = ArchiveBuilder(true).Dir("d").File("d/f", body).Finish();
  struct Case {
    const char* what;
    std::string bytes;
    bool gzip;
    std::size_t fail_at;
    std::string error;  // "" when it extracts
  } cases[] = {
      {"plain", plain, false, std::string::npos, ""},
      {"compressed", gz, true, std::string::npos, ""},
      {"compressed, said plain", gz, false, std::string::npos, "Unrecognized archive format"},
      {"plain, said compressed", plain, true, std::string::npos, "gzip: invalid header"},
      {"short header", gz.substr(0, 5), true, std::string::npos, "unexpected EOF"},
      {"nothing, said compressed", "", true, std::string::npos, "EOF"},
      {"nothing, plain: no entries", "", false, std::string::npos, ""},
      {"cut in the gzip header", gz, true, 4, "transfer cut"},
      {"cut in a body", plain, false, 40000, "transfer cut"},
      {"cut in a compressed body", gz, true, gz.size() / 2, "transfer cut"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh target for each row, so a body extracted by one row can't satisfy the check of
    // another.
    const std::string target = P("r" + std::to_string(++n));
    // Steps of 7000 bytes are no multiple of 512, so headers and bodies are split across calls.
    Status s = Untar(ChunkedReader(c.bytes, 7000, c.fail_at), c.gzip, target, {.links = links_});
    // Success is turned into an empty text, which lets one comparison cover both outcomes. The
    // transfer error must come through unchanged, not as a complaint about the archive.
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    if (c.error.empty() && !c.bytes.empty()) {
      EXPECT_EQ(ReadFile(target + "/d/f"), body);
    }
  }
}

TEST_P(UntarTest, SpecialEntriesSkippedAndParentsMadeWhenAsked) {
  ::umask(022);
  // Entries that can't be extracted stand between ordinary ones, and "p/q" and "s/t" have no
  // directory entries of their own.
  const std::string bytes = ArchiveBuilder()
                                .File("f", "f")
                                .Hardlink("h", "f")
                                .Special("null", AE_IFCHR)
                                .Special("fifo", AE_IFIFO)
                                .Dir("own", 0750)
                                .File("p/q/f", "deep")
                                .Symlink("s/t/l", "../../f")
                                .File("g", "g")
                                .Finish();
  Status s = Untar(ChunkedReader(bytes, 512), false, P("t"),
                   {.links = links_, .skip_unsupported = true, .parent_mode = 0700, .entry_dir_modes = true});
  ASSERT_TRUE(s) << s.error().message();
  // "g" is the last entry, so finding it shows that skipping went on to the end of the archive.
  EXPECT_EQ(ReadFile(P("t/g")), "g");
  for (const char* name : {"h", "null", "fifo"}) EXPECT_FALSE(fs::exists(fs::symlink_status(P("t/") + name))) << name;
  EXPECT_EQ(ReadFile(P("t/p/q/f")), "deep");
  EXPECT_EQ(fs::read_symlink(P("t/s/t/l")), "../../f");
  // Uses lstat to look at the path itself and not behind a link. A missing path gives 0, which
  // fails any of the comparisons below.
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // "own" has an entry and takes its mode from there, while the parents made on demand take
  // parent_mode. Neither 0750 nor 0700 has a bit in the umask 022, so the mask can't change the
  // result.
  EXPECT_EQ(mode(P("t/own")), 0750u);
  EXPECT_EQ(mode(P("t/p")), 0700u);
  EXPECT_EQ(mode(P("t/p/q")), 0700u);
  EXPECT_EQ(mode(P("t/s/t")), 0700u);

  // Without the options, a missing parent fails its entry, as ever.
  s = Untar(ChunkedReader(ArchiveBuilder().File("p/q/f", "deep").Finish(), 512), false, P("u"), {.links = links_});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + P("u/p/q/f") + ": no such file or directory");
}

// The switch has no default, so compilers can warn when an enumerator is left without a case.
const char* StepName(UntarStep step) {
  switch (step) {
    case UntarStep::kOpen: return "open";
    case UntarStep::kGzip: return "gzip";
    case UntarStep::kName: return "name";
    case UntarStep::kOutside: return "outside";
    case UntarStep::kParent: return "parent";
    case UntarStep::kLinkParent: return "link parent";
    case UntarStep::kDir: return "dir";
    case UntarStep::kFile: return "file";
    case UntarStep::kWrite: return "write";
    case UntarStep::kTooLarge: return "too large";
    case UntarStep::kSymlink: return "symlink";
  }
  return "?";
}

// The result of on_error replaces the error, so each expected text reads as step, entry name and
// cause. The name is the one in the archive, hence "f/" with its slash for a directory, and is
// empty when the failure comes before the first entry.
TEST_P(UntarTest, ACallerChecksNamesAndWordsEveryStep) {
  const UntarOptions opts{
      .max_size = 100,
      .links = links_,
      .parent_mode = 0700,
      .check_name = [](std::string_view name) -> Status {
        if (name.find("bad") != std::string_view::npos) return Fail(Error::New("bad name"));
        return {};
      },
      .on_error = [](UntarStep step, std::string_view name, const std::string&, const Error& cause) {
        // Wrapping keeps the cause attached to the new error, so the text can change without
        // losing the original.
        return Error::Wrapping(fmt::format("{} '{}': {}", StepName(step), name, cause.message()),
                               cause);
      },
  };
  fs::create_directories(P("outside"));
  fs::create_directories(P("pre"));
  WriteFile(P("pre/file"), "x");
  // Missing parents are made here because parent_mode is set, so a file in a parent's place fails
  // as "parent" or "link parent" rather than as the entry itself. In the last row 560 bytes are
  // the 512-byte header and 48 of the 90 body bytes, so the file is already open when the input
  // ends.
  struct Case {
    const char* what;
    std::string bytes;
    bool gzip;
    std::string target;
    std::string error;
  } cases[] = {
      {"refused name", ArchiveBuilder().File("ok", "ok").File("a/bad", "x").Finish(), false, "t1",
       "name 'a/bad': bad name"},
      {"climbs out", ArchiveBuilder().File("../x", "x").Finish(), false, "t2",
       "outside '../x': illegal file path: " + P("x")},
      {"through a link out", ArchiveBuilder().Symlink("l", P("outside")).File("l/x", "x").Finish(), false, "t3",
       "outside 'l/x': illegal file path: " + P("t3/l/x")},
      {"too large", ArchiveBuilder().File("big", std::string(101, 'b')).Finish(), false, "t4",
       "too large 'big': uncompressed size exceeds max size: actual 101, max 100"},
      {"not gzip", ArchiveBuilder().File("f", "f").Finish(), true, "t5", "gzip '': gzip: invalid header"},
      {"not an archive", std::string(2048, 'z'), false, "t6", "open '': Unrecognized archive format"},
      {"file over a directory", ArchiveBuilder().Dir("d").File("d", "x").Finish(), false, "t7",
       "file 'd': open " + P("t7/d") + ": is a directory"},
      {"parent is a file", ArchiveBuilder().File("p", "x").File("p/f", "x").Finish(), false, "t8",
       "parent 'p/f': mkdir " + P("t8/p") + ": not a directory"},
      {"link's parent is a file", ArchiveBuilder().File("p", "x").Symlink("p/l", "x").Finish(), false, "t9",
       "link parent 'p/l': mkdir " + P("t9/p") + ": not a directory"},
      {"link over a file", ArchiveBuilder().File("f", "x").Symlink("f", "x").Finish(), false, "t10",
       "symlink 'f': symlink x " + P("t10/f") + ": file exists"},
      {"directory over a file", ArchiveBuilder().File("f", "x").Dir("f").Finish(), false, "t11",
       "dir 'f/': mkdir " + P("t11/f") + ": not a directory"},
      {"cut in a body", ArchiveBuilder().File("f", RandomBytes(90, 6)).Finish().substr(0, 560), false, "t12",
       "write 'f': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = Untar(ChunkedReader(c.bytes, 1000), c.gzip, P(c.target), opts);
    ASSERT_FALSE(s);
    // An expected text ending in ": " stands for a beginning only, since the rest is worded by a
    // lower layer.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(s.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(ReadFile(P("t1/ok")), "ok");  // what came before stays
  EXPECT_TRUE(fs::is_empty(P("outside")));
}

// Two bytes decide: the bare magic counts as gzip although no valid stream follows it. No bytes
// and one byte are told apart by their errors.
TEST_F(ArchiveTest, IsGzipLooksAtTheFirstTwoBytesAndRewinds) {
  struct Case {
    std::string bytes;
    bool ok;
    bool gzip;
    std::string error;
  } cases[] = {
      {ArchiveBuilder(true).File("f", "x").Finish(), true, true, ""},
      {ArchiveBuilder().File("f", "x").Finish(), true, false, ""},
      {"\x1f\x8b", true, true, ""},
      {"\x1f", false, false, "unexpected EOF"},
      {"", false, false, "EOF"},
  };
  for (const Case& c : cases) {
    WriteFile(P("in"), c.bytes);
    UniqueFd fd(::open(P("in").c_str(), O_RDONLY | O_CLOEXEC));
    Result<bool> r = IsGzip(fd.get());
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.gzip);
      // The caller goes on to read the same descriptor, so the two bytes must be available again.
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A pipe can't seek, so the bytes looked at to detect gzip have to be handed on to the archive
// reader; losing them would damage the first header.
TEST_P(UntarTest, UntarReadsFromAPipe) {
  for (bool gzip : {false, true}) {
    std::string bytes = ArchiveBuilder(gzip).Dir("d").File("d/f", RandomBytes(300 * 1024, 4)).Finish();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd rd(fds[0]);
    // The body is larger than a pipe usually holds, so writing it on this thread before reading
    // would block for good. The thread uses bytes by reference, which works because it is declared
    // after bytes and so joined before bytes is destroyed.
    std::jthread feeder([w = fds[1], &bytes] {
      // Closes the write end when the thread finishes; without that the reader would never see the
      // end of the input.
      UniqueFd wr(w);
      ASSERT_TRUE(FdWriter(wr.get(), "pipe")(bytes));
    });
    std::string target = P(gzip ? "gz" : "plain");
    Status s = Untar(rd.get(), target, {.links = links_});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ReadFile(target + "/d/f"), RandomBytes(300 * 1024, 4));
  }
}

// The key includes its colon, as in "VmRSS:". strtol skips the blanks after it and stops at the
// unit, so the result is in KiB; -1 means that the key was not found.
long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

TEST_P(UntarTest, LargeFilesStreamInFlatMemory) {
  constexpr off_t kSize = off_t{256} << 20;
  {
    UniqueFd f(::open(P("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Sets the length of 256 MiB without writing data, so making the input neither takes memory
    // nor much time.
    ASSERT_EQ(::ftruncate(f.get(), kSize), 0);
  }
  // Resets the peak resident size so the peak below belongs to this test alone.
  std::ofstream(fmt::format("/proc/{}/clear_refs", ::getpid())) << "5";
  // Read after the reset, so that before and peak describe the same stretch of the run.
  long before = StatusKb("VmRSS:");
  {
    UniqueFd out(::open(P("big.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(Tar(FdWriter(out.get(), "big.tar"), {{P("big"), dir_}}, false, false));
  }
  {
    UniqueFd in(::open(P("big.tar").c_str(), O_RDONLY | O_CLOEXEC));
    Status s = Untar(in.get(), P("t"), {.links = links_});
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(fs::file_size(P("t/big")), static_cast<uintmax_t>(kSize));
  long peak = StatusKb("VmHWM:");
  // StatusKb returns -1 when it finds nothing; without this check the difference below would be
  // meaningless.
  ASSERT_GT(before, 0);
  // The allowance is 64 MiB for a file of 256 MiB, so holding the whole body in memory, while
  // packing or extracting, would exceed it.
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

// ---------------------------------------------------------------------------------
// The dry run and the entry reader

TEST_F(ArchiveTest, CheckUntarRefusesWhatUntarRefusesAndWritesNothing) {
  const std::string body = RandomBytes(200 * 1024, 5);
  const std::string plain = ArchiveBuilder().File("f", body).Finish();
  // Several rows fail only because of an earlier entry in the same archive, such as a link or a
  // file with the same name. The dry run writes nothing, so it must remember what those entries
  // would have created.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"climbs out", ArchiveBuilder().File("ok", "1").File("../x", "2").Finish()},
      {"file below its own link", ArchiveBuilder().Symlink("l", P("outside")).File("l/evil", "x").Finish()},
      {"link deeper", ArchiveBuilder().Dir("d").Symlink("d/up", "..").Dir("d/up/e").Finish()},
      {"file below a file", ArchiveBuilder().File("a", "1").File("a/b", "2").Finish()},
      {"file without its directory", ArchiveBuilder().File("no/such", "1").Finish()},
      {"directory over a file", ArchiveBuilder().File("a", "1").Dir("a/b").Finish()},
      {"link over a file", ArchiveBuilder().File("a", "1").Symlink("a", "b").Finish()},
      {"file over a directory", ArchiveBuilder().Dir("d").File("d", "1").Finish()},
      {"hard link", ArchiveBuilder().File("a", "a").Hardlink("hl", "a").Finish()},
      {"fifo", ArchiveBuilder().Special("fifo", AE_IFIFO).Finish()},
      {"cut in a body", plain.substr(0, 4096)},
      {"gzip cut short", ArchiveBuilder(true).File("f", body).Finish().substr(0, 60000)},
      {"not an archive", std::string(2048, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The target must be absent before the check, or the assertion that nothing was created would
    // prove nothing.
    fs::remove_all(P("t"));
    std::string path = P("input");
    WriteFile(path, c.bytes);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = CheckUntar(fd.get(), P("t"));
    ASSERT_FALSE(checked);
    EXPECT_FALSE(fs::exists(P("t")));
    // The real extraction runs after the dry run on the same bytes, so the two messages can be
    // compared directly instead of being spelled out in the table.
    Status extracted = UntarBytes(c.bytes, P("t"));
    ASSERT_FALSE(extracted);
    EXPECT_EQ(checked.error().message(), extracted.error().message());
  }

  // A link already in the target counts as well.
  fs::remove_all(P("t"));
  fs::create_directories(P("t"));
  // Here the link is on disk and not in the archive, so the dry run has to look at the existing
  // target as well as at the entries before it.
  fs::create_symlink(P("outside"), P("t/pre"));
  WriteFile(P("input"), ArchiveBuilder().File("pre/evil", "x").Finish());
  UniqueFd fd(::open(P("input").c_str(), O_RDONLY | O_CLOEXEC));
  auto checked = CheckUntar(fd.get(), P("t"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "illegal file path: " + P("t/pre/evil"));
}

TEST_F(ArchiveTest, CheckUntarListsTheFilesToWrite) {
  fs::create_directories(P("t/d"));
  WriteFile(P("t/d/old"), "old");  // replaced, not in the way
  const std::string bytes = ArchiveBuilder(true)
                                .Dir("d")
                                .File("d/old", std::string(10, 'o'))
                                .Symlink("d/l", "old")
                                .File("./info", "MODEL_NAME=x\n")
                                .File("d/old", std::string(7, 'n'))
                                .Finish();
  WriteFile(P("input"), bytes);
  UniqueFd fd(::open(P("input").c_str(), O_RDONLY | O_CLOEXEC));
  auto files = CheckUntar(fd.get(), P("t"));
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> listed;
  for (const PlannedFile& f : *files) listed.push_back(f.path + ":" + std::to_string(f.size));
  // The list follows the archive's order and keeps duplicates: "d/old" appears once for each
  // entry, with that entry's size. "./info" is listed under its cleaned path, and directories and
  // links are left out.
  EXPECT_THAT(listed, ElementsAre(P("t/d/old") + ":10", P("t/info") + ":13", P("t/d/old") + ":7"));
  EXPECT_EQ(ReadFile(P("t/d/old")), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("t/d/l"))));
}

TEST_F(ArchiveTest, TarReaderGivesEntriesAndBodies) {
  for (bool gzip : {false, true}) {
    WriteFile(P("input"), ArchiveBuilder(gzip).Dir("d").File("d/a", "alpha").File("./info", "x=1\n").Finish());
    UniqueFd fd(::open(P("input").c_str(), O_RDONLY | O_CLOEXEC));
    auto r = TarReader::Open(fd.get(), gzip);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> seen;
    for (;;) {
      auto h = (*r)->Next();
      ASSERT_TRUE(h) << h.error().message();
      // An empty optional is the end of the archive; an error would have failed the assertion
      // above.
      if (!*h) break;
      seen.push_back(fmt::format("{}:{}:{}", (*h)->Name, static_cast<char>((*h)->Typeflag), (*h)->Size));
      if ((*h)->Name == "./info") {
        // The body has 4 bytes, one more than allowed. The refusal concerns this entry alone, and
        // Next must still work afterwards and report the end.
        auto body = (*r)->ReadAll(3);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), "entry larger than 3 bytes");
      } else if ((*h)->Name == "d/a") {
        // The limit equals the length of "alpha", so a body of exactly that size is accepted.
        auto body = (*r)->ReadAll(5);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, "alpha");
      }
    }
    // Typeflag holds a character code, so it prints as the digit '5' for a directory and '0' for a
    // file. Names appear as stored, with "./" kept.
    EXPECT_THAT(seen, ElementsAre("d/:5:0", "d/a:0:5", "./info:0:4"));
  }
}

// An absolute second part is still placed below the first, but ".." may climb out of it, so a
// joined path alone does not prove that a name stays inside.
TEST(PathTextTest, Join) {
  EXPECT_EQ(JoinPath("/tmp/t", "../x"), "/tmp/x");
  EXPECT_EQ(JoinPath("/tmp/t/", "/abs"), "/tmp/t/abs");
  EXPECT_EQ(JoinPath("t", ""), "t");
  EXPECT_EQ(DirPath("a/b/c"), "a/b");
  EXPECT_EQ(DirPath("c"), ".");
}

// An error about a file of the extraction names it as the archive does: below the target,
// relative to it, the target itself "." and its parents by "../".
TEST(WithoutTargetTest, NamesFilesRelativeToTheTarget) {
  struct Case {
    std::string target, message, expected;
  };
  // The climb depends on the target's depth: from /a/b/c, /a/f is two levels up and becomes
  // "../../f", while /a/b/g is one level up. A slash at the end of the target makes no difference,
  // and with a relative target the message stays as it is.
  for (const Case& c : std::vector<Case>{
           {"/tmp/x", "open /tmp/x/a/b: denied", "open a/b: denied"},
           {"/tmp/x", "mkdir /tmp/x: exists; /tmp/x/c and /tmp/x/d", "mkdir .: exists; c and d"},
           {"/tmp/x/", "link to /tmp/y and /tmp/z/w", "link to ../y and ../z/w"},
           {"/a/b/c", "climbs to /a/f and /a/b/g", "climbs to ../../f and ../g"},
           {"/tmp/x", "nothing of it", "nothing of it"},
           {"relative/x", "open relative/x/a", "open relative/x/a"},
       }) {
    EXPECT_EQ(WithoutTarget(Error::New(c.message), c.target).message(), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace orvel::tar
