// Fuzzes the reader of points in time stored in the daemon's SQLite files (the account
// database), which reads what another writer may have left there.
//
// Besides not crashing: a time it reads is read back the same from the text it is
// stored as, and from its RFC 3339 form.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/internal/sqlite/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge::sqlite;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseTime(text);
  if (!t) return 0;
  orvel::fuzz::Require(ParseTime(TimeText(*t)) == t, "a stored time that does not read back");
  auto rfc = ParseTime(Rfc3339Nano(*t));
  orvel::fuzz::Require(rfc && rfc->instant == t->instant, "an RFC 3339 form that names another instant");
  return 0;
}
