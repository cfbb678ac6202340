#include "remote-agent-sdk/internal/agent/remoteconnect/remote_connect.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"

namespace orvel::sdk::agent::remoteconnect {

namespace {

// Request data is small; anything nested deeper is no request of this command.
constexpr size_t kMaxDataDepth = 16;

// A member of the request data as text: texts as they are, numbers and booleans in
// their text form, a missing member or null as "", objects and arrays as JSON.
std::string TextAt(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The token names a file of the session directory and is a level of the tunnel's MQTT
// topics: no path separators, no "." or "..", no MQTT wildcard ("+" would let the
// session subscribe to other sessions' traffic) and no NUL or other control character.
bool ValidToken(const std::string& token) {
  if (token.empty() || token == "." || token == "..") return false;
  return std::ranges::none_of(token, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f;
  });
}

// How a process ended, for the log line: "exit status 23", "signal: killed".
std::string ExitText(const Process::Exit& e) {
  Status st = e.Err();
  return st ? ExitStatusText(0) : st.error().message();
}

}  // namespace

// ---- RemoteConnect ----

RemoteConnect::RemoteConnect(RemoteConnects& svc, std::string token, std::string conf)
    : svc_(svc), token_(std::move(token)), conf_(std::move(conf)) {}

RemoteConnect::~RemoteConnect() { Join(); }

void RemoteConnect::Join() {
  if (thread_.joinable()) thread_.join();
}

Status RemoteConnect::Start() {
  {
    MutexLock lock(mu_);
    threadStarted_ = true;
  }
  thread_ = std::jthread([this] { Run(); });
  return {};
}

std::optional<pid_t> RemoteConnect::pid() const {
  MutexLock lock(mu_);
  if (!started_ || ended_) return std::nullopt;
  return cmd_->pid();
}

bool RemoteConnect::Finished() const {
  MutexLock lock(mu_);
  return finished_;
}

void RemoteConnect::Run() {
  svc_.Event(kEventConnect);
  std::optional<Error> startErr;
  // The process, once started: only this thread sets the handle, and it waits for the
  // process without the lock, so that a Close can signal it meanwhile.
  Process* proc = nullptr;
  {
    // Started under the lock so that a Close never misses a process about to start,
    // and a session closed before its thread got here starts none.
    MutexLock lock(mu_);
    if (!closing_) {
      // The tunnel ends with this thread, which waits for it: an agent that dies (where no
      // service manager ends its group) leaves no session open behind it.
      auto p = Process::Start({.argv = {svc_.program_, "device", "--conf", conf_},
                               .output = Process::Output::kDiscard,
                               .end_with_parent = true});
      if (p) {
        cmd_.emplace(std::move(*p));
        started_ = true;
      } else {
        startErr = p.error();
      }
    }
    if (started_) {
      proc = &*cmd_;
    } else {
      ended_ = true;
      cv_.notify_all();
    }
  }
  if (startErr) svc_.log_.Error("remote tunnel:{} failed to start, err:{}", token_, startErr->message());

  bool failed = startErr.has_value();
  Process::Exit e{};
  if (proc != nullptr) {
    // The only waiter: a Close learns the end from here.
    e = proc->Wait({.output_grace = std::chrono::seconds(0)});
    failed = !e.Err();
    MutexLock lock(mu_);
    exit_ = e;
    ended_ = true;
    cv_.notify_all();
  }

  bool closedMeanwhile;
  {
    MutexLock lock(mu_);
    closedMeanwhile = closing_ || closed_;
  }
  if (failed && !closedMeanwhile) {
    if (proc != nullptr) {
      svc_.log_.Info("remote connection closed:{}", ExitText(e));
      svc_.Event(kEventFailed);
    }
    (void)Close();
  }
  svc_.log_.Error("remote connection closed");
  svc_.SendSessionList();
  MutexLock lock(mu_);
  finished_ = true;
}

Status RemoteConnect::Close() {
  MutexLock serial(locker_);
  bool endedBefore;
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closing_ = true;
    // Without a thread nothing will start: the session has ended as it stands.
    if (!threadStarted_) ended_ = true;
    endedBefore = ended_;
  }
  svc_.log_.Info("remote connection close:{}", token_);
  if (svc_.Remove(this)) {
    std::error_code ec;
    std::filesystem::remove(conf_, ec);
  }
  {
    MutexLock lock(mu_);
    // Signalled only before the thread reaped it; the Process refuses a reaped one too.
    // A tunnel asked to end publishes its retained "disconnect" before it goes; killed,
    // it would leave "connected" retained for every later subscriber.
    if (started_ && !ended_) {
      (void)cmd_->Signal(SIGTERM);
      if (!cv_.wait_for(mu_, svc_.term_grace_, [this]() ORVEL_REQUIRES(mu_) { return ended_; })) {
        (void)cmd_->Signal(SIGKILL);
      }
    }
  }
  svc_.Event(kEventDisconnected);

  MutexLock lock(mu_);
  // The thread either reaps the process or, seeing the close, starts none.
  cv_.wait(mu_, [this]() ORVEL_REQUIRES(mu_) { return ended_; });
  closed_ = true;
  if (!started_) return {};
  if (endedBefore) return Fail(ErrWaitAlreadyCalled);
  return exit_.Err();
}

// ---- RemoteConnects ----

RemoteConnects::RemoteConnects(Node node) : RemoteConnects(std::move(node), Options{}) {}

RemoteConnects::RemoteConnects(Node node, Options opts)
    : node_(std::move(node)),
      program_(opts.program.empty() ? RootPath(kTunvexPath) : std::move(opts.program)),
      log_(opts.log ? std::move(*opts.log) : logging::NewWithField("origin", "vrkg2")),
      term_grace_(opts.term_grace) {}

RemoteConnects::~RemoteConnects() {
  std::vector<std::shared_ptr<remoteconnect::RemoteConnect>> all;
  {
    MutexLock lock(all_mu_);
    all.swap(all_);
  }
  for (const auto& s : all) (void)s->Close();
  // Joined here, not when the last reference goes: a caller may still hold one.
  for (const auto& s : all) s->Join();
}

void RemoteConnects::Event(std::string_view tag) {
  if (!node_.SendEvent) return;
  node_.SendEvent(SessionEvent{.TagName = std::string(tag), .Ts = proto::CurrentTimestamp() * 1000});
}

void RemoteConnects::SendSessionList() {
  if (!node_.SendMetrics) return;
  // Lists go out in the order they were read, so a session thread's list read before an
  // open never follows the open's own list. Sending only queues.
  MutexLock lock(list_mu_);
  node_.SendMetrics(GetRemoteSessionMetrics(node_.SessionsDir));
}

std::shared_ptr<remoteconnect::RemoteConnect> RemoteConnects::Find(const std::string& token) const {
  MutexLock lock(table_mu_);
  auto it = table_.find(token);
  return it == table_.end() ? nullptr : it->second;
}

bool RemoteConnects::Remove(const remoteconnect::RemoteConnect* s) {
  MutexLock lock(table_mu_);
  auto it = table_.find(s->token());
  if (it == table_.end()) return true;
  // A newer session of the same token keeps its entry and its file.
  if (it->second.get() != s) return false;
  table_.erase(it);
  return true;
}

command::Func RemoteConnects::Handler() {
  return [this](const command::In& in) { return RemoteConnect(in); };
}

command::Answer RemoteConnects::RemoteConnect(const command::In& in) {
  nlohmann::json data;
  if (!JsonDeeperThan(in.Data, kMaxDataDepth)) data = nlohmann::json::parse(in.Data, nullptr, false);
  const std::string token = TextAt(data, "token");
  const std::string service = TextAt(data, "service");
  const bool open = command::AnswerValue(in.Metric.Value);
  if (!ValidToken(token) || (open && service.empty())) {
    return {400, ErrInvalidRequestInput.message(), ErrInvalidRequestInput};
  }
  command::Answer a = open ? Open(token, service) : CloseToken(token);
  // The handler's last act: the list is queued before the command's answer.
  SendSessionList();
  return a;
}

command::Answer RemoteConnects::Open(const std::string& token, const std::string& service) {
  ServicePort port = GetServicePort(node_.MetricValue, service);
  if (port.Err) return {port.Code, port.Err->message(), port.Err};

  const std::string text = TunnelConfText({.broker_host = node_.BrokerHost,
                                           .broker_port = node_.BrokerPort,
                                           .device_id = node_.DeviceID,
                                           .token = token,
                                           .cert_dir = node_.CertDir,
                                           .cert_name = node_.CertName,
                                           .forward_port = port.Port});
  const std::string conf = ConfPath(node_.SessionsDir, token, service);
  log_.Info("remote connect conf:{}", conf);

  // A second open of the same token replaces the first session: its tunnel would serve
  // the same topics and could no longer be closed, so it is closed first.
  if (auto earlier = Find(token)) (void)earlier->Close();

  std::error_code ec;
  // A directory made here gets 0755 whatever the creation mask; an existing one keeps its mode.
  if (std::filesystem::create_directories(node_.SessionsDir, ec) && !ec) {
    std::filesystem::permissions(node_.SessionsDir, std::filesystem::perms(0755), ec);
  }
  if (ec) log_.Error("failed to create remote tunnel conf dir:{}, err:{}", node_.SessionsDir, ec.message());
  if (Status st = WriteConfFile(conf, text); !st) {
    log_.Error("failed to write remote tunnel conf:{}, err:{}", conf, st.error().message());
  }

  auto session = std::make_shared<remoteconnect::RemoteConnect>(*this, token, conf);
  {
    MutexLock lock(all_mu_);
    // Sessions whose thread has ended are let go (joining a finished thread).
    std::erase_if(all_, [](const auto& s) { return s->Finished(); });
    all_.push_back(session);
  }
  {
    // In the table before its thread runs, so that a process that fails at once
    // closes a session the table holds.
    MutexLock lock(table_mu_);
    table_[token] = session;
  }
  (void)session->Start();
  log_.Info("remote tunnel:{} started", token);
  return {200, "connection has been established", std::nullopt};
}

command::Answer RemoteConnects::CloseToken(const std::string& token) {
  auto session = Find(token);
  if (!session) return {200, "connection not exist(maybe closed)", ErrConnectionNotExist};
  Status st = session->Close();
  if (st || st.error().Is(ErrWaitAlreadyCalled) || st.error().message() == SignalText(SIGTERM) ||
      st.error().message() == SignalText(SIGKILL) || st.error().message() == "waitid: no child processes") {
    return {200, "connection has been closed", std::nullopt};
  }
  return {400, st.error().message(), st.error()};
}

}  // namespace orvel::sdk::agent::remoteconnect
