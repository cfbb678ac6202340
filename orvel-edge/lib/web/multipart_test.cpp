/*
 * Runs the multipart reader over literal bodies fed in small reads, then compares the form, the
 * spool files and the error texts with what is expected. Feed stands in for the connection and
 * Slurp reads back what reached the disk. The list of spooled paths is empty before each reading,
 * so its length counts the files of that reading alone.
 */
#include "orvel-edge/lib/web/multipart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::web {
namespace {

// Feeds the body `step` bytes per read, so every boundary falls across reads.
BodyReadFunc Feed(const std::string& body, size_t step) {
  // The position is shared because std::function copies its target: a copied reader goes on where
  // the other stopped. The body is held by reference, so the string must outlive the reading.
  auto pos = std::make_shared<size_t>(0);
  return [&body, step, pos](char* buf, size_t n) -> Result<size_t> {
    // Once the body is used up the last term is 0, which signals its end. With a step of 3 and 4
    // bytes left, large buffers get 3, 1 and then 0 bytes.
    size_t k = std::min({n, step, body.size() - *pos});
    body.copy(buf, k, *pos);
    *pos += k;
    return k;
  };
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Multipart, ReadsPartsWhateverTheReadSizes) {
  // Besides plain parts this holds a preamble and an epilogue, blanks after a delimiter, a folded
  // header, an extended filename, a delimiter ended by a bare line feed and a part without
  // content.
  const std::string body =
      "preamble\r\n--b  \r\n"
      "Content-Disposition: form-data; name=\"keyName\"\r\n\r\nmy key\r\n"
      "--b\r\n"
      "Content-Disposition: form-data;\r\n name=\"file\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n\r\n"
      "line one\r\n--b-not-a-boundary\r\nline two\r\n"
      "--b\r\n"
      "Content-Disposition: attachment; filename=\"ignored\"\r\n\r\nno form name\r\n"
      "--b\n"
      "Content-Disposition: form-data; name=\"checksum\"; filename=\"C:\\dir\\sum.txt\"\r\n\r\n"
      "\r\n--b--\r\nepilogue";
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
    testutil::ScratchDir dir;
    MultipartLimits limits;
    limits.spool_dir = dir.path();
    std::vector<std::string> spooled;
    auto form = ReadMultipartForm(Feed(body, step), "b", limits, spooled);
    ASSERT_TRUE(form) << step << ": " << form.error().message();
    EXPECT_EQ(form->Value("keyName"), "my key");
    // Three parts carry a filename, but the attachment is not form-data and yields neither a form
    // entry nor a spool file.
    ASSERT_EQ(form->files.size(), 2u);
    const UploadedFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "r\xc3\xa9sum\xc3\xa9.txt");
    EXPECT_EQ(Slurp(f->path), "line one\r\n--b-not-a-boundary\r\nline two");
    // 8 + 2 + 18 + 2 + 8: line breaks inside the content count, the one before the next delimiter
    // does not.
    EXPECT_EQ(f->size, 38u);
    const UploadedFile* sum = form->File("checksum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->filename, "C:\\dir\\sum.txt");  // only "/" separates directories
    EXPECT_EQ(sum->size, 0u);
    EXPECT_EQ(spooled.size(), 2u);
  }
}

// A bounded file part fails at its first byte past the bound, whatever the read sizes,
// and never has more than the bound on disk; other fields stay unbounded.
TEST(Multipart, FilePartLimitHoldsWhileReading) {
  auto body = [](size_t size) {
    return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.sh\"\r\n\r\n" +
           std::string(size, 'x') +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"o\"\r\n\r\n" +
           std::string(100, 'y') + "\r\n--b--\r\n";
  };
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
    testutil::ScratchDir dir;
    MultipartLimits limits;
    limits.spool_dir = dir.path();
    limits.file_parts = {{"file", 64, "file size too large, max 64B"}};
    std::vector<std::string> spooled;
    const std::string fits = body(64);
    auto form = ReadMultipartForm(Feed(fits, step), "b", limits, spooled);
    ASSERT_TRUE(form) << step << ": " << form.error().message();
    EXPECT_EQ(form->File("file")->size, 64u);
    EXPECT_EQ(form->File("other")->size, 100u);

    // Emptied so that the count below covers the second reading only, which stops in the first
    // file part, before a file for the other field is made.
    spooled.clear();
    const std::string over = body(65);
    form = ReadMultipartForm(Feed(over, step), "b", limits, spooled);
    ASSERT_FALSE(form) << step;
    EXPECT_TRUE(form.error().Is(ErrFilePartTooLarge));
    EXPECT_EQ(form.error().message(), "file size too large, max 64B");
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_LE(Slurp(spooled[0]).size(), 64u) << step;
  }
}

TEST(Multipart, RefusesWhatItCannotHold) {
  testutil::ScratchDir dir;
  MultipartLimits limits;
  limits.spool_dir = dir.path();
  limits.max_value_bytes = 10;
  struct Case {
    std::string body, want;
  } cases[] = {
      {"--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n0123456789A\r\n--b--\r\n",
       "multipart: message too large"},
      {"--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n0123456789\r\n--b--\r\n", ""},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n", "multipart: NextPart: malformed MIME header line: no colon here"},
      {"--b\r\nContent-Disposition: form-data; name=\"v\"\r\n", "multipart: NextPart: unexpected EOF"},
      {"--bx\r\n", "multipart: NextPart: EOF"},
      // The line is quoted whole, though the reads split it.
      {"--b \rx: y\r\n\r\n--b--\r\n", R"(multipart: unexpected line in Next(): " \rx: y\r")"},
  };
  // An empty want means success: ten value bytes just fit the limit of 10, an eleventh is refused.
  for (const auto& c : cases) {
    std::vector<std::string> spooled;
    auto form = ReadMultipartForm(Feed(c.body, 7), "b", limits, spooled);
    EXPECT_EQ(form ? "" : form.error().message(), c.want) << c.body;
  }
  std::vector<std::string> spooled;
  limits.spool_dir = dir / "missing";
  auto form = ReadMultipartForm(
      Feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nx\r\n--b--\r\n", 64), "b",
      limits, spooled);
  ASSERT_FALSE(form);
  // rfind at position 0 is a prefix test; the rest of the file name and the reason are left open.
  EXPECT_EQ(form.error().message().rfind("open " + (dir / "missing/upload-"), 0), 0u) << form.error().message();
}

}  // namespace
}  // namespace orvel::edge::web
