/*
 * Builds one Info record from three tool runs, made in sequence, so a failing step returns its
 * error before the later tools start. The JSON answer supplies the serial number and the
 * secure-boot state; the plain-text answers go through the small trimming helpers first. The kept
 * provider delegates to the fresh one and shares its result through a function-local static.
 */
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"

#include <cctype>
#include <string_view>

#include "common/jsonread.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::deviceinfo {
namespace {

constexpr int kToolTimeoutSeconds = 10;

// Only line feeds go: "Series B\r\n" becomes "Series B\r".
std::string_view TrimTrailingLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The cast matters: std::isspace is undefined for negative values, which a plain char may hold.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first blank-separated word; the text itself when it holds no word at all.
std::string FirstWordOr(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  if (b == s.size()) return std::string(s);
  size_t e = b;
  while (e < s.size() && !IsSpace(s[e])) ++e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"serialNumber", info.serialNumber},
          {"productSeries", info.productSeries},
          {"modelName", info.modelName},
          {"secureBoot", info.secureBoot}};
}

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("serialNumber", out.serialNumber)
      .Field("modelName", out.modelName)
      .Field("secureBoot", out.secureBoot)
      .Finish();
}

Result<Info> KRT3Provider::GetInfo() const {
  auto qubt = cmdutils::FetchJSON<QUBTInterface>({"ov-interface-mgmt", "deviceinfo", "--json"}, kToolTimeoutSeconds);
  if (!qubt) return Fail(qubt.error());

  cmdutils::ExecResult series = cmdutils::ExecWithTimeout(kToolTimeoutSeconds, {"ov-ver", "-s"});
  if (series.error) {
    // The tool's output is passed as an argument, not as format text, so a "%" or brace in it
    // stays literal.
    return Fail(Wrap(*series.error, "failed to get product series: {}, log: {}", *series.error, series.output));
  }
  cmdutils::ExecResult model = cmdutils::ExecWithTimeout(kToolTimeoutSeconds, {"ov-ver", "-m", "-f"});
  if (model.error) {
    return Fail(Wrap(*model.error, "failed to get model name: {}, log: {}", *model.error, model.output));
  }

  Info info;
  info.serialNumber = qubt->serialNumber;
  info.productSeries = std::string(TrimTrailingLineFeeds(series.output));
  // Trimming first matters only when there is no word: "   \n\n" gives "   ", while "\t M200\n"
  // gives "M200" either way.
  info.modelName = FirstWordOr(TrimTrailingLineFeeds(model.output));
  info.secureBoot = Lower(qubt->secureBoot);
  return info;
}

Result<Info> KeptKRT3Provider::GetInfo() const {
  // One instance for the whole process, whichever provider object is asked; C++ makes its
  // initialization thread-safe.
  static admission::KeptResult<Info> kept;
  return kept.Get([] { return KRT3Provider().GetInfo(); });
}

}  // namespace orvel::edge::osi::deviceinfo
