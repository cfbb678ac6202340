// Fuzzes the checks every daemon answer passes before the agent uses it
// (validateResponseBody): any bytes, deep nesting and the printing of an object without
// "data" included.
//
// Besides not crashing: a failure says why, and a body that passes is one JSON value
// that, when it is an object, has "data".
#include <cstdint>
#include <string_view>

#include "common/jsonread.h"
#include "fuzz/fuzz_util.h"
#include "orvel-vrk-agent/internal/requests/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  orvel::Status st = orvel::agent::requests::validateResponseBody(body);
  if (!st) {
    orvel::fuzz::Require(!st.error().message().empty(), "a failed check says why");
    return 0;
  }
  auto doc = orvel::ParseJson(body);
  orvel::fuzz::Require(doc.has_value(), "a body that passes is JSON");
  orvel::fuzz::Require(!doc->is_object() || doc->contains("data"), "an object that passes has data");
  return 0;
}
