/*
 * Lists, uploads and deletes the scripts that the interface manager keeps, with a ScriptFamily
 * supplying the tool's words and the message forms. Upload and delete check the name first, then
 * read the tool's list afresh and decide from it, and make the changing call last. An upload
 * passes from the caller's descriptor into a private file, whose path goes to the tool. No state
 * is kept between calls, so the tool's own list decides what exists.
 */
#include "orvel-edge/pkg/osi/device/peripheral/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::peripheral {
namespace {

// The form is a run-time string from the family, so fmt cannot check it at compile time: a form
// with more placeholders than arguments throws when the failure is reported. The cause stays
// reachable through Is.
template <class... Args>
Error WrapForm(const Error& cause, std::string_view form, Args&&... args) {
  return Error::Wrapping(fmt::vformat(form, fmt::make_format_args(args...)), cause);
}

// Removes the private directory (with the file) on every way out of an upload.
class PrivateDir {
 public:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  ~PrivateDir() {
    // The error_code overload keeps a file system error from being thrown out of the destructor;
    // such a failure is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory when it dies, while the original still needs it.
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

 private:
  std::string path_;
};

// Copies the rest of `in` to `out`.
Status Copy(int in, int out, const std::string& path) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it took any data, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    // Zero is the end of the input; an empty upload therefore gives an empty file and no error.
    if (n == 0) return {};
    if (int err = WriteAll(out, {buf, static_cast<size_t>(n)}); err != 0) return Fail(PathError("write", path, err));
  }
}

}  // namespace

Status ReadJson(const nlohmann::json& v, QUBTScript& out) {
  return JsonRecord(v, "QUBTScript")
      .Field("name", out.Name)
      .Field("reserved", out.Reserved)
      .Field("path", out.Path)
      .Finish();
}

Status ValidateScriptName(std::string_view name) {
  if (name == "." || name == "..") return Fail(validation::ErrInvalidName);
  return validation::ValidateArgName(name);
}

Result<std::vector<QUBTScript>> FetchQUBTScripts(const ScriptFamily& f) {
  return cmdutils::FetchJSON<std::vector<QUBTScript>>(
      {std::string(kProgram), std::string(f.tool), std::string(f.list_call), "--json"}, kCommandTimeoutSeconds);
}

Status AddQUBTScript(const ScriptFamily& f, std::string_view name, std::string_view path) {
  if (auto st = ValidateScriptName(name); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      kCommandTimeoutSeconds,
      {std::string(kProgram), std::string(f.tool), std::string(f.add_call), std::string(name), std::string(path)});
  if (r.error) return Fail(WrapForm(*r.error, f.add_call_failure, *r.error, r.output));
  return {};
}

Status DeleteQUBTScript(const ScriptFamily& f, std::string_view name) {
  if (auto st = ValidateScriptName(name); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      kCommandTimeoutSeconds,
      {std::string(kProgram), std::string(f.tool), std::string(f.delete_call), std::string(name)});
  if (r.error) return Fail(WrapForm(*r.error, f.delete_call_failure, *r.error, r.output));
  return {};
}

namespace {

// The failure form is a parameter because the plain list and the lookups inside upload and delete
// may word the same failed read differently.
Result<std::vector<Script>> List(const ScriptFamily& f, std::string_view failure) {
  auto tool = FetchQUBTScripts(f);
  if (!tool) return Fail(WrapForm(tool.error(), failure, tool.error()));
  std::vector<Script> out;
  out.reserve(tool->size() + 1);
  // Without tool_reserved_flag the record's own flag is ignored and the script counts as not
  // reserved.
  for (const QUBTScript& s : *tool) out.push_back({s.Name, f.tool_reserved_flag && s.Reserved});
  // Being in the list is what protects this name: an upload of it meets the exists check, a delete
  // the reserved check.
  out.push_back({std::string(f.reserved_name), true});
  return out;
}

}  // namespace

Result<std::vector<Script>> ListScripts(const ScriptFamily& f) { return List(f, f.list_failure); }

std::string ScriptFileName(std::string_view name, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  // The stamp takes 15 characters, as in 20240201T045959, so it fits the buffer with its
  // terminator.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  return fmt::format("{}-orvel-edge-{}Z.sh", name, stamp);
}

Status UploadScript(const ScriptFamily& f, int fd, std::string_view name) {
  if (auto st = ValidateScriptName(name); !st) return st;
  auto listed = List(f, f.lookup_failure);
  if (!listed) return Fail(listed.error());
  for (const Script& s : *listed) {
    // The family's error is both the first argument of the form and the wrapped cause.
    if (s.name == name) return Fail(WrapForm(f.err_exists, f.exists_form, f.err_exists, name));
  }

  const std::string_view area = f.upload_area;
  const size_t slash = area.find('/');
  // Only the first slash splits: "device/button" becomes the two parts device and button, and an
  // area without a slash is passed whole.
  auto dir = slash == std::string_view::npos
                 ? edgef::MakeWorkDir({area}, f.private_prefix)
                 : edgef::MakeWorkDir({area.substr(0, slash), area.substr(slash + 1)}, f.private_prefix);
  if (!dir) return Fail(dir.error());
  // Declared before the descriptor, so it is destroyed after it, and only once the add call below
  // has returned; removing the directory earlier would take the file away from the tool.
  PrivateDir remove(*dir);

  const std::string path = *dir + "/" + ScriptFileName(name, std::chrono::system_clock::now());
  // The directory is new and private: nothing can be in the file's place.
  UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail(PathError("open", path, errno));
  // The mode given to open is cut by the umask and has no execute bit; fchmod ignores the umask
  // and sets exactly 0755.
  if (::fchmod(out.get(), 0755) != 0) return Fail(PathError("chmod", path, errno));
  if (auto st = Copy(fd, out.get(), path); !st) return st;
  // Closed before the hand-over: the tool copies a whole file, never one still written.
  if (::close(out.Release()) != 0) return Fail(PathError("close", path, errno));
  return AddQUBTScript(f, name, path);
}

Status DeleteScript(const ScriptFamily& f, std::string_view name, const ItemScripts& items) {
  if (auto st = ValidateScriptName(name); !st) return st;
  auto listed = List(f, f.lookup_failure);
  if (!listed) return Fail(listed.error());
  // Points into the list read above, which must stay unchanged while it is used.
  const Script* found = nullptr;
  for (const Script& s : *listed) {
    if (s.name == name) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Fail(WrapForm(f.err_not_found, f.not_found_form, f.err_not_found, name));
  if (found->reserved) return Fail(WrapForm(f.err_reserved, f.reserved_form, f.err_reserved, name));

  // The items are read only after the name proved to be listed and not reserved, so those refusals
  // cost no second read.
  auto in_use = items();
  if (!in_use) return Fail(Wrap(in_use.error(), "failed to get interfaces: {}", in_use.error()));
  for (const auto& [item, script] : *in_use) {
    if (script == name) return Fail(WrapForm(f.err_in_use, f.in_use_form, f.err_in_use, name, item));
  }
  // The text is nested: delete_failure goes around the delete call's own message, which already
  // holds the tool's output.
  if (auto st = DeleteQUBTScript(f, name); !st) return Fail(WrapForm(st.error(), f.delete_failure, name, st.error()));
  return {};
}

}  // namespace orvel::edge::osi::peripheral
