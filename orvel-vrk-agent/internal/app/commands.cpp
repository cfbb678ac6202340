/*
 * Carries out the cloud's commands on the device and reports each outcome as a code and a text.
 * The registered closures share one Handlers object, so it ends when the last closure is dropped.
 * Reboot and Delete hand their delayed step to Go and return. Run Script and OTA go through
 * RunThroughDaemon, which decodes, downloads, uploads a wrapper and polls in FollowTask before it
 * returns. The waits use ctx_, a child of the caller's context, and the destructor cancels it
 * before it joins the threads.
 */
#include "orvel-vrk-agent/internal/app/commands.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/process.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"
#include "orvel-vrk-agent/internal/shared/shared.h"
#include "orvel-vrk-agent/internal/signals/signals.h"

namespace orvel::agent::app {
namespace {

namespace fs = std::filesystem;
using remoteagent::AdvancedCommandIn;
using remoteagent::AdvancedCommandOut;
using remoteagent::BasicCommandIn;
using remoteagent::BasicCommandOut;

// The entry is built on first use; initialisation of a local static is thread-safe, so handlers
// and background threads can both log through it.
const log::Entry& CommandsLog() {
  static const log::Entry entry("app");
  return entry;
}

// What Delete removes: the cloud-provided configuration, the cloud's
// certificate, the encrypted credentials and the SDK's certificates.
struct Removal {
  // A path on the device; deleteCmd puts it through RootPath before use, so under a test root it
  // points below that root.
  const char* path;
  const char* failure;
};
// Worked through from top to bottom, and a failed entry does not keep the later ones from being
// tried. An entry may be a file or a whole directory.
constexpr Removal kDeleteRemovals[] = {
    {"/etc/orvel/orvel-vrk-agent/user.yaml", "failed to remove certificate and configuration in VRK"},
    {"/etc/orvel/orvel-vrk-agent/cert.pem", "failed to remove certificate in VRK"},
    {"/etc/orvel/orvel-vrk-agent/private/credentials.enc", "failed to remove credentials in VRK"},
    {"/etc/remoteagent/certs", "failed to remove remote agent SDK certificate in VRK"},
};

// The texts by which Run Script and OTA differ.
struct FlowTexts {
  bool ota;             // a package to install, else a script archive to run
  const char* command;  // its name, which opens its log line
  // Start of the temporary directory's name; mkdtemp adds six characters, as in "ota-package-"
  // plus the random part.
  const char* prefix;
  // The file name under which the wrapper script is uploaded to the daemon.
  const char* wrapper;
  // This text and the next serve twice: as the answer's status and, followed by the error, as the
  // log line.
  const char* download_failed;
  const char* upload_failed;
};
constexpr FlowTexts kRunScriptTexts{false,
                                    kRunScriptCommand,
                                    "run-script-",
                                    "install_run_script.sh",
                                    "failed to download script",
                                    "failed to run script"};
constexpr FlowTexts kOTATexts{true,
                              kOTACommand,
                              "ota-package-",
                              "install_package.sh",
                              "failed to download package",
                              "failed to run installation script"};

// The cloud's request to switch live telemetry on.
struct PublishSystemMetricReq {
  std::vector<std::string> Metrics;
  // In seconds. It stays 0 when the request leaves it out, and 0 is passed on as an interval of 0
  // s.
  int64_t PollingInterval = 0;
  struct {
    std::string Mode;
    int64_t Time = 0;
  } SendOutThreshold;
};

// Fields missing from the request keep their defaults, while a value of the wrong type, such as
// "pollingInterval":"10", makes the whole decode fail. The chained Field calls are judged once, by
// Finish.
Result<PublishSystemMetricReq> DecodePublishSystemMetricReq(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  PublishSystemMetricReq out;
  JsonRecord r(*doc, "PublishSystemMetricReq");
  r.Field("metrics", out.Metrics)
      .Field("pollingInterval", out.PollingInterval)
      .Field("sendOutThreshold", [&](const nlohmann::json& v) {
        // The nested object has a record of its own; returning its Finish result lets a bad inner
        // field fail the outer request too.
        JsonRecord t(v, "SendOutThreshold");
        t.Field("mode", out.SendOutThreshold.Mode).Field("time", out.SendOutThreshold.Time);
        return t.Finish();
      });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

// `s` seconds as a duration, held within what the clock can add to now.
std::chrono::nanoseconds SecondsToDuration(int64_t s) {
  // 100 years are 3,153,600,000 s, about 3.2e18 ns, which fits the 9.2e18 limit of a signed 64-bit
  // count. Without the clamp, a request for 9223372036854775807 s would overflow when converted to
  // nanoseconds. Negative values are held to the same size but stay negative.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp(s, -kMax, kMax));
}

// A fresh directory below `base` whose name begins with `prefix` (mode 0700).
Result<std::string> MakeTempDir(const std::string& base, std::string_view prefix) {
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so the string must be writable
  // and afterwards is the result. It creates the last path component only: `base` has to exist
  // already.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("mkdirtemp {}: {}", tmpl, ErrnoText(errno)));
  return tmpl;
}

// Removes a directory with everything in it when the scope ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing out of the destructor; what
    // could not be removed stays behind without a message.
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the directory at the end of its own scope, while the first holder still
  // relies on it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string dir_;
};

// The handlers and what they share: the options and the background threads of
// Reboot and Delete, which end with it.
class Handlers {
 public:
  Handlers(remoteagent::RemoteAgent& agent, CommandOptions opts) : agent_(agent), opts_(std::move(opts)) {
    // Derived from opts_.context, so ctx_ ends with the agent's run or with this object, whichever
    // comes first. It reads opts_, as `opts` has been moved from by now.
    std::tie(ctx_, cancel_) = Context::WithCancel(opts_.context);
  }
  ~Handlers() {
    // Must come before the join: the background threads watch ctx_ and not the stop token of their
    // jthread. Otherwise a pending reboot with a delay of an hour would hold the destructor for
    // that hour.
    cancel_();
    std::list<Background> threads;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and joined after it is released, so mu_ is not held while a
      // thread runs to its end.
      threads.swap(threads_);
    }
    threads.clear();  // joins each
  }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  BasicCommandOut rebootCmd(const BasicCommandIn& in) {
    // Capturing `this` is sound because the destructor joins the thread before the members go
    // away.
    Go([this](const Context& ctx) {
      CommandsLog().Info("[reboot], Rebooting system after 3 sec....");
      // False means that the context ended during the wait; the reboot is then dropped without
      // asking the daemon.
      if (!ctx.SleepFor(opts_.reboot_delay)) return;
      // The cloud already has its answer at this point, so a refusal by the daemon can only be
      // logged.
      if (auto st = api::Reboot(); !st) CommandsLog().Error("error:{}", st.error().message());
    });
    return {.TaskID = in.TaskID, .Code = 200, .Status = "rebooting", .Value = true};
  }

  // Each step logs its own failure and the next one still runs; the answer is 200 "completed" in
  // every case. Neither the request's value nor its data is looked at.
  BasicCommandOut deleteCmd(const BasicCommandIn& in) {
    CommandsLog().Info("{}", kDeleteCommand);
    if (auto st = agent_.Delete(); !st)
      CommandsLog().Error("failed to delete the remote agent's data: {}", st.error().message());
    for (const Removal& r : kDeleteRemovals) {
      const std::string path = RootPath(r.path);
      std::error_code ec;
      // A path that does not exist is no error for remove_all, so deleting twice logs nothing
      // here. The error_code form keeps an error from throwing and ending the loop.
      fs::remove_all(path, ec);
      if (ec) CommandsLog().Error("{}: unlinkat {}: {}", r.failure, path, ErrnoText(ec.value()));
    }
    // "disable" without "--now" only takes the unit out of the next boot. The running agent goes
    // on, which it must do to return the answer and reach the delayed shutdown below.
    if (auto st = DisableAgentService(); !st)
      CommandsLog().Error("failed to disable orvel-vrk-agent service: {}", st.error().message());
    Go([this](const Context& ctx) {
      CommandsLog().Info("Terminating program after 5 seconds...");
      // If the context ends first, the agent is stopping anyway and no further shutdown is
      // requested.
      if (!ctx.SleepFor(opts_.shutdown_delay)) return;
      CommandsLog().Info("Terminating program now");
      if (opts_.shutdown) {
        opts_.shutdown();
      } else {
        signals::ShutdownSignal().Send();
      }
    });
    return {.TaskID = in.TaskID, .Code = 200, .Status = "completed", .Value = true};
  }

  AdvancedCommandOut runScriptCmd(const AdvancedCommandIn& in) { return RunThroughDaemon(in, kRunScriptTexts); }
  AdvancedCommandOut runOTACmd(const AdvancedCommandIn& in) { return RunThroughDaemon(in, kOTATexts); }

  AdvancedCommandOut runPublishSystemMetricCmd(const AdvancedCommandIn& in) {
    CommandsLog().Info("{}, enable: {}, data: {}", kPublishSystemMetricCommand, sdk::metric::ValueText(in.Value),
                       in.Data);
    // get_if gives a pointer only when the value really holds a bool, so the text "true" or an
    // empty value counts as off. The data is not decoded on that path, and malformed data cannot
    // block switching off.
    const bool* on = std::get_if<bool>(&in.Value);
    if (on == nullptr || !*on) {
      if (opts_.stop_telemetry) opts_.stop_telemetry();
      return Answer(in, 200, "Telemetry monitor stopped successfully");
    }
    auto req = DecodePublishSystemMetricReq(in.Data);
    if (!req) {
      CommandsLog().Error("failed to unmarshal data: {}", req.error().message());
      return Answer(in, 500, "failed to unmarshal data");
    }
    // May come back empty, for example when only unknown names were asked for; telemetry is then
    // still started, with an empty list.
    std::vector<std::string> metrics = LiveMetrics(req->Metrics);
    // With no callback set the request is still decoded and checked, and answered as a success.
    if (opts_.start_telemetry) {
      if (auto st = opts_.start_telemetry(metrics, SecondsToDuration(req->PollingInterval)); !st) {
        CommandsLog().Error("failed to start telemetry monitor: {}", st.error().message());
        return Answer(in, 500, "failed to start telemetry monitor");
      }
    }
    return Answer(in, 200, "Telemetry config updated and monitor started successfully");
  }

 private:
  struct Background {
    std::jthread thread;
    // Shared with the thread's closure. Members are destroyed in reverse order, so this pointer is
    // released before the jthread above joins, while the thread may still have to store into the
    // flag.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Runs `fn` on a thread of its own, joined at the latest when the handlers
  // end; threads that have finished are joined here.
  void Go(std::function<void(const Context&)> fn) {
    std::lock_guard lock(mu_);
    // Without this sweep each Reboot or Delete would leave a finished thread in the list until the
    // handlers end.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it = threads_.erase(it);  // joins the finished thread
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own copies of the context and the flag. The flag is set as its last
    // step, so the sweep above joins only threads that have practically ended.
    threads_.push_back({std::jthread([fn = std::move(fn), done, ctx = ctx_] {
                          fn(ctx);
                          done->store(true);
                        }),
                        done});
  }

  // Leaves the answer's value at its default; the advanced commands report through code and status
  // only.
  static AdvancedCommandOut Answer(const AdvancedCommandIn& in, int code, std::string status) {
    return {.TaskID = in.TaskID, .Code = code, .Status = std::move(status)};
  }

  static Status DisableAgentService() {
    auto p = Process::Start({.argv = {"systemctl", "disable", "orvel-vrk-agent"}, .output = Process::Output::kDiscard});
    if (!p) return Fail(p.error());
    // Err turns a non-zero exit into an error as well, so an unknown unit is reported as "exit
    // status 1".
    return p->Wait().Err();
  }

  // The requested names that live telemetry knows, in order; "all" stands for
  // every one of them.
  std::vector<std::string> LiveMetrics(const std::vector<std::string>& asked) {
    config::GlobalConfigManager* mgr = opts_.config;
    if (mgr == nullptr) {
      auto global = config::MustGetGlobalConfigManager();
      if (!global) {
        CommandsLog().Error("failed to load config: {}", global.error().message());
        return {};
      }
      mgr = *global;
    }
    // Held in a local for the rest of the function, because `live` refers into it.
    const auto cfg = mgr->GetConfig();
    const auto& live = cfg->LiveMonitor;
    std::vector<std::string> out;
    for (const std::string& name : asked) {
      // Unknown names are skipped silently and repeats are kept: cpuUsage, bogus, memoryUsage,
      // cpuUsage gives cpuUsage, memoryUsage, cpuUsage. "all" has to pass this test as well, and
      // then replaces what was gathered before it.
      if (!live.AvailableMetricsMap.contains(name)) continue;
      if (name == "all") return live.AvailableMetrics;
      out.push_back(name);
    }
    return out;
  }

  std::string TempBase() const {
    if (!opts_.temp_dir.empty()) return opts_.temp_dir;
    if (std::string dir = shared::VRKTempDir(); !dir.empty()) return dir;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  // Returns only when the task has ended or a step has failed, so the calling thread is held for
  // the whole time. Each failure is logged in detail, while the cloud gets a short fixed text.
  AdvancedCommandOut RunThroughDaemon(const AdvancedCommandIn& in, const FlowTexts& t) {
    CommandsLog().Info("{}, data: {}", t.command, in.Data);
    const bool ota = t.ota;
    std::string url;
    if (ota) {
      auto req = vrk_model::DecodeOTAReq(in.Data);
      if (req)
        url = req->URL;
      else
        return Undecodable(in, req.error());
    } else {
      auto req = vrk_model::DecodeRunScriptReq(in.Data);
      if (req)
        url = req->URL;
      else
        return Undecodable(in, req.error());
    }

    auto dir = MakeTempDir(TempBase(), t.prefix);
    if (!dir) {
      CommandsLog().Error("failed to create temp folder: {}", dir.error().message());
      return Answer(in, 500, "failed to create temp folder");
    }
    // Placed here so that the files outlast FollowTask: the daemon's task reads the package or the
    // unpacked archive from this directory. Every return below removes it.
    RemoveOnExit cleanup(*dir);

    std::string script;
    if (ota) {
      auto file = utils::DownloadFile(url, *dir, opts_.download);
      if (!file) return DownloadFailed(in, t, file.error());
      // The bare file name is only for the script's message; dpkg gets the full path.
      script = InstallPackageWrapper(fs::path(*file).filename().string(), *file);
    } else {
      if (auto st = utils::DownloadFileUntar(url, *dir, opts_.download); !st) return DownloadFailed(in, t, st.error());
      script = RunScriptWrapper(*dir);
    }

    // This only starts the task. The id in the reply is the daemon's own and is used for polling,
    // while logs and answers carry the cloud's TaskID.
    auto task = api::RunScript(script, t.wrapper, "file");
    if (!task) {
      CommandsLog().Error("{}: {}", t.upload_failed, task.error().message());
      return Answer(in, 500, t.upload_failed);
    }
    return FollowTask(in, task->ID);
  }

  AdvancedCommandOut Undecodable(const AdvancedCommandIn& in, const Error& e) {
    CommandsLog().Error("failed to unmarshal data: {}", e.message());
    return Answer(in, 500, "failed to unmarshal data");
  }
  AdvancedCommandOut DownloadFailed(const AdvancedCommandIn& in, const FlowTexts& t, const Error& e) {
    CommandsLog().Error("{}: {}", t.download_failed, e.message());
    return Answer(in, 500, t.download_failed);
  }

  // Reads the daemon's task until it ends, the time is up or the agent stops.
  AdvancedCommandOut FollowTask(const AdvancedCommandIn& in, const std::string& id) {
    // Counted from after the upload, on a clock that does not jump when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + opts_.task_timeout;
    while (true) {
      // Tested before each read, so a task that ends during the last sleep is still reported as
      // timed out. With the defaults, one hour at 5 s a round, there are at most 720 reads.
      if (std::chrono::steady_clock::now() >= deadline) {
        CommandsLog().Error("Script execution timeout for task {}", in.TaskID);
        return Answer(in, 500, "task timeout");
      }
      // One failed read ends the following; there is no second try.
      auto task = api::GetTaskStatus(id);
      if (!task) {
        CommandsLog().Error("failed to get task status: {}", task.error().message());
        return Answer(in, 500, "failed to get task status");
      }
      auto it = task->Metadata.find("log");
      const std::string output = it == task->Metadata.end() ? "" : it->second;
      if (task->State == edge_model::kTaskStateCompleted) {
        CommandsLog().Info("Script execution completed successfully for task {}", in.TaskID);
        return Answer(in, 200, output);
      }
      if (task->State == edge_model::kTaskStateFailed) {
        CommandsLog().Error("Script execution failed for task {}: {}", in.TaskID, output);
        return Answer(in, 500, output);
      }
      if (task->State == edge_model::kTaskStateTerminated) {
        CommandsLog().Error("Script execution terminated for task {}: {}", in.TaskID, output);
        return Answer(in, 500, output);
      }
      // Reached for any state other than the three above, such as pending or running. SleepFor
      // returns false once ctx_ has ended, and Err then holds the reason.
      if (!ctx_.SleepFor(opts_.task_poll)) {
        CommandsLog().Error("stopped following task {}: {}", in.TaskID, ctx_.Err()->message());
        return Answer(in, 500, ctx_.Err()->message());
      }
    }
  }

  remoteagent::RemoteAgent& agent_;
  const CommandOptions opts_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;  // guards threads_
  std::list<Background> threads_;
};

}  // namespace

std::string RunScriptWrapper(const std::string& dir) {
  // Under "set -e" a failing ./run ends the wrapper with its own status, so an exit of 3 reaches
  // the daemon as 3 and popd is skipped.
  return fmt::format(
      "#!/bin/bash\n"
      "set -e\n"
      "pushd {} > /dev/null\n"
      "echo \"Starting script execution...\"\n"
      "./run\n"
      "popd > /dev/null\n",
      ShellQuote(dir));
}

std::string InstallPackageWrapper(const std::string& name, const std::string& path) {
  // The name comes from the download's address: quoted, it stays one word of
  // text whatever it holds.
  return fmt::format(
      "#!/bin/bash\n"
      "set -e\n"
      "echo \"Starting OTA package installation...\"\n"
      "echo {}\n"
      "dpkg -i {}\n"
      "echo \"Package installation completed successfully\"\n"
      "exit 0\n",
      ShellQuote("Package: " + name), ShellQuote(path));
}

CommandOptions WithMetricsManager(metrics::MetricsManager& manager, CommandOptions opts) {
  // Replaces a start callback already in `opts`; the other settings pass through unchanged.
  opts.start_telemetry = [&manager](const std::vector<std::string>& metrics, std::chrono::nanoseconds interval) {
    return manager.StartTelemetryMonitor(metrics, interval);
  };
  opts.stop_telemetry = [&manager] { manager.StopTelemetryMonitor(); };
  return opts;
}

void RegisterCommands(remoteagent::RemoteAgent& agent, CommandOptions opts) {
  // Each closure below holds a copy of this pointer, which keeps the handlers alive after this
  // function returns.
  auto h = std::make_shared<Handlers>(agent, std::move(opts));
  (void)agent.RegisterBasicCommand(
      {.Name = kRebootCommand, .Handler = [h](const BasicCommandIn& in) { return h->rebootCmd(in); }});
  (void)agent.RegisterBasicCommand(
      {.Name = kDeleteCommand, .Handler = [h](const BasicCommandIn& in) { return h->deleteCmd(in); }});
  (void)agent.RegisterAdvancedCommand(
      {.Name = kRunScriptCommand, .Handler = [h](const AdvancedCommandIn& in) { return h->runScriptCmd(in); }});
  (void)agent.RegisterAdvancedCommand(
      {.Name = kOTACommand, .Handler = [h](const AdvancedCommandIn& in) { return h->runOTACmd(in); }});
  (void)agent.RegisterAdvancedCommand(
      {.Name = kPublishSystemMetricCommand,
       .Handler = [h](const AdvancedCommandIn& in) { return h->runPublishSystemMetricCmd(in); }});
}

}  // namespace orvel::agent::app
