/*
 * Tests hex encoding from a descriptor and decoding from text, including exact error messages. The
 * file tests make several EncodeFile calls on one descriptor, so each result depends on the
 * position the previous call left. The decoding tests use a table of good and bad inputs, then a
 * round trip through EncodeToString.
 */
#include "common/tar/encode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace orvel::tar {
namespace {

// An unlinked temporary file holding `content`, positioned at its start.
int TempFileWith(const std::string& content) {
  // A writable array, because mkstemp replaces the X's in place.
  char name[] = "/tmp/encode_test_XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(EncodeFileTest, EncodesTheGivenLengthFromThePosition) {
  // The explicit length 5 keeps the zero byte and what follows it; a plain literal would end after
  // "abc".
  int fd = TempFileWith(std::string("abc\x00\xff", 5));
  Result<std::string> r = EncodeFile(fd, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "616263");
  r = EncodeFile(fd, 2);  // continues where the first read stopped
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "00ff");
  // All five bytes are consumed by now, so this shows that a zero length succeeds at end of file.
  r = EncodeFile(fd, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  ::close(fd);
}

TEST(EncodeFileTest, ShortFileFails) {
  int fd = TempFileWith("ab");
  Result<std::string> r = EncodeFile(fd, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  // The failed call above already consumed both bytes, so nothing is left and the message changes
  // to "EOF".
  r = EncodeFile(fd, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
  ::close(fd);
  EXPECT_FALSE(EncodeFile(fd, 1));  // closed descriptor
}

TEST(DecodeDataTest, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // the bytes, or the error text
  } cases[] = {
      {"616263", true, "abc"},
      {"", true, ""},
      {"4F4b", true, "OK"},
      {"00ff", true, std::string("\x00\xff", 2)},
      {"6", false, "encoding/hex: odd length hex string"},
      {"616", false, "encoding/hex: odd length hex string"},
      {"6g", false, "encoding/hex: invalid byte: U+0067 'g'"},
      {"61z", false, "encoding/hex: invalid byte: U+007A 'z'"},
      {"6 ", false, "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("6\x00", 2), false, "encoding/hex: invalid byte: U+0000"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = DecodeData(c.in);
    // Stops at a mismatch, so the next line never dereferences a failed result or asks a good one
    // for its error.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.in;
  }
}

TEST(DecodeDataTest, InvertsEncoding) {
  std::string all;
  // Covers every byte value, including zero and those above 0x7f.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Result<std::string> r = DecodeData(EncodeToString(all));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, all);
}

}  // namespace
}  // namespace orvel::tar
