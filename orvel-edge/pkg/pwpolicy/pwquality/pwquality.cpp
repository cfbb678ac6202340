/*
 * Reads a configuration file into a libpwquality settings object that starts from the library's
 * defaults, then copies seven integers out of it into a plain struct.
 */
#include "orvel-edge/pkg/pwpolicy/pwquality/pwquality.h"

#include <pwquality.h>

#include <memory>

namespace orvel::edge::pwpolicy::pwquality {

namespace {

struct SettingsFree {
  void operator()(pwquality_settings_t* s) const { pwquality_free_settings(s); }
};

}  // namespace

Result<Settings> ReadSettings(const std::string& config_file) {
  std::unique_ptr<pwquality_settings_t, SettingsFree> pwq(pwquality_default_settings());
  if (!pwq) return Fail(Error::New("failed to initialize pwquality settings"));

  // A null file name selects the library's default file. The auxiliary error is not requested, so
  // the null passed to pwquality_strerror matches and no detail has to be freed.
  const int rc = pwquality_read_config(pwq.get(), config_file.empty() ? nullptr : config_file.c_str(), nullptr);
  if (rc != 0) {
    char buf[256];
    const char* text = pwquality_strerror(buf, sizeof buf, rc, nullptr);
    return Fail(Errorf("failed to read pwquality config: {}", text != nullptr ? text : ""));
  }

  Settings s;
  const struct {
    int setting;
    int* out;
    const char* name;
  } values[] = {
      {PWQ_SETTING_MIN_LENGTH, &s.minlen, "minlen"},   {PWQ_SETTING_DIG_CREDIT, &s.dcredit, "dcredit"},
      {PWQ_SETTING_UP_CREDIT, &s.ucredit, "ucredit"},  {PWQ_SETTING_LOW_CREDIT, &s.lcredit, "lcredit"},
      {PWQ_SETTING_OTH_CREDIT, &s.ocredit, "ocredit"}, {PWQ_SETTING_MIN_CLASS, &s.minclass, "minclass"},
      {PWQ_SETTING_DICT_CHECK, &s.dictcheck, "dictcheck"},
  };
  // The first value that cannot be read ends the call with its name; the partly filled struct is
  // not returned.
  for (const auto& v : values) {
    if (pwquality_get_int_value(pwq.get(), v.setting, v.out) != 0) {
      return Fail(Errorf("failed to get {} value", v.name));
    }
  }
  return s;
}

}  // namespace orvel::edge::pwpolicy::pwquality
