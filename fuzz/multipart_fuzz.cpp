// Fuzzes what a client controls of a form upload: the Content-Type value (media-type
// parser) and the body (multipart reader), the body handed over in reads of a size the
// input picks, since boundaries and header lines split between two reads are where a
// streaming reader goes wrong.
//
// Input: one byte choosing the read size (value % 8 bytes per read, 0: all at once),
// the Content-Type value up to the first "\n", then the body.
//
// Besides not crashing: spooled files stay in the spool directory, a form that was read
// lists each of them once, text fields keep to their limit, and the outcome does not
// depend on the read size (each input is read a second time in one piece, compared).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/lib/web/multipart.h"

namespace {

using namespace orvel::edge::web;
using orvel::Result;
using orvel::fuzz::Require;

std::string Field(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s) + ";"; }

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// All that a handler could learn from the result, as text.
std::string Describe(const Result<MultipartForm>& form) {
  if (!form) return "error " + form.error().message();
  std::string out;
  for (const auto& [k, v] : form->values) out += "value " + Field(k) + Field(v) + "\n";
  for (const UploadedFile& f : form->files) {
    out += "file " + Field(f.field) + Field(f.filename) + std::to_string(f.size) + Field(FileContent(f.path));
    for (const auto& [k, v] : f.headers.All()) out += Field(k) + Field(v);
    out += "\n";
  }
  return out;
}

std::string ReadForm(std::string_view boundary, std::string_view body, size_t read_size,
                     const MultipartLimits& limits) {
  size_t pos = 0;
  BodyReadFunc read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, read_size, body.size() - pos});
    if (k > 0) std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
  std::vector<std::string> spooled;
  Result<MultipartForm> form = ReadMultipartForm(read, boundary, limits, spooled);

  for (const std::string& p : spooled) {
    Require(p.starts_with(limits.spool_dir + "/") && p.find('/', limits.spool_dir.size() + 1) == std::string::npos,
            "spooled file outside the spool directory");
  }
  if (form) {
    Require(form->files.size() == spooled.size(), "a spooled file missing from the form");
    uint64_t value_bytes = 0;
    for (const auto& [k, v] : form->values) value_bytes += v.size();
    Require(value_bytes <= limits.max_value_bytes, "text fields over their limit");
    for (const UploadedFile& f : form->files) {
      // The base name of "/" is "/" itself; anything else has lost its directories.
      Require(f.filename == "/" || f.filename.find('/') == std::string::npos, "file name with a directory");
    }
  }
  std::string outcome = Describe(form);
  for (const std::string& p : spooled) ::unlink(p.c_str());
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t read_size = data[0] % 8 == 0 ? SIZE_MAX : data[0] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  std::string_view content_type = rest.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  std::string boundary = "b";
  if (auto mt = ParseMediaType(content_type)) {
    Require(std::none_of(mt->type.begin(), mt->type.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
            "media type not in lower case");
    if (auto it = mt->params.find("boundary"); it != mt->params.end()) boundary = it->second;
  }

  // Small limits, so that inputs of a fuzzer's size reach them.
  MultipartLimits limits;
  limits.max_value_bytes = 256;
  limits.max_parts = 8;
  limits.spool_dir = orvel::fuzz::ScratchDir();

  std::string outcome = ReadForm(boundary, body, read_size, limits);
  if (read_size != SIZE_MAX) {
    std::string whole = ReadForm(boundary, body, SIZE_MAX, limits);
    if (outcome != whole) {
      std::fprintf(stderr, "read %zu at a time:\n%s\nread at once:\n%s\n", read_size, outcome.c_str(), whole.c_str());
      Require(false, "the outcome depends on the read size");
    }
  }
  return 0;
}
