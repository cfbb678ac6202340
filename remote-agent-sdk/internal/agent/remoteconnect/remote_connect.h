// Remote connect sessions: the built-in command "Node Control/Remote Connect" opens a
// session by writing a tunnel configuration and starting one "/usr/bin/tunvex device
// --conf <file>" process for it, and closes it by stopping that process: SIGTERM first,
// on which the tunnel publishes its retained "disconnect" state (so that the device's end
// no longer reads as on line), then SIGKILL if it has not ended within a grace time. Each
// session has one thread that starts and waits for its process; a process that ends
// with an error closes its session by itself. After every open, close or end the node
// sends the session list ("remoteConnect/sessions") read from the session directory.
//
//   remoteconnect::RemoteConnects sessions({
//       .BrokerHost = in.Host, .BrokerPort = in.Port, .DeviceID = in.DeviceID,
//       .SessionsDir = sessions_dir, .CertDir = cert_dir, .CertName = cert_name,
//       .MetricValue = [&](const std::string& n) { return CachedValue(n); },
//       .SendMetrics = [&](std::vector<metric::Metric> m) { (void)SendMetrics(m); },
//       .SendEvent = [&](const remoteconnect::SessionEvent& e) { (void)SendEvent(ToEvent(e)); }});
//   auto table = command::CommandTable(app, ctrl, sessions.Handler());
//
// Request data: {"token": "...", "service": "ssh"}; the boolean value true opens, false
// closes. Answers: 200 "connection has been established" / "connection has been
// closed" / "connection not exist(maybe closed)" (with an error), 400 with the reason.
// A token is a level of the tunnel's MQTT topics and names a file: one holding "+", "#",
// "/", NUL or another control character, or "." or "..", is refused with 400 "invalid
// request input" before anything is created or sent.
//
// Thread safety: the handler may be called from any thread (the node calls it from its
// command thread, one request at a time). The session table has its own lock; closing a
// session is serialised by the session's own lock, so a close request and the end of
// the process close it once. Destroying the object closes every session whose process
// still runs and waits for every session thread; the callbacks must stay valid until
// the destructor has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "remote-agent-sdk/internal/agent/command/command.h"
#include "remote-agent-sdk/internal/agent/remoteconnect/session_files.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::agent::remoteconnect {

// The tunnel program as the device knows it (resolved below ORVEL_ROOT).
inline constexpr std::string_view kTunvexPath = "/usr/bin/tunvex";

inline const Error ErrInvalidRequestInput = Error::New("invalid request input");
inline const Error ErrConnectionNotExist = Error::New("connection not exist");
// A close that found the process already reaped by its session thread.
inline const Error ErrWaitAlreadyCalled = Error::New("exec: Wait was already called");

// The events of a session's life, sent through the node's SendEvent.
inline constexpr std::string_view kEventConnect = "remote access connect";
inline constexpr std::string_view kEventFailed = "remote access established failed";
inline constexpr std::string_view kEventDisconnected = "remote access disconnected";

// An event as the node sends it: the fields of its event record.
struct SessionEvent {
  std::string PrvdName{};  // empty
  std::string SrcName{"Operation"};
  std::string TagName{};
  std::string Value{};   // the empty text
  std::uint64_t Ts = 0;  // microseconds, whole milliseconds
  std::string Type{};    // empty
  std::string EventSeverity{"Info"};
};

// What the sessions need of the node service.
struct Node {
  std::string BrokerHost;  // the first broker of the node's list
  int BrokerPort = 0;
  std::string DeviceID;                                          // the node id registration gave
  std::string SessionsDir;                                       // "remote" below the data directory, as a real path
  std::string CertDir;                                           // "certs" below the data directory, as a real path
  std::string CertName;                                          // the certificate names' prefix; empty unless set
  MetricValueFunc MetricValue;                                   // the metric table
  std::function<void(std::vector<metric::Metric>)> SendMetrics;  // queued, not awaited
  std::function<void(const SessionEvent&)> SendEvent;
};

class RemoteConnects;

// One open session: its token (the key of the session table), its configuration file
// and its tunnel process.
class RemoteConnect {
 public:
  RemoteConnect(RemoteConnects& svc, std::string token, std::string conf);
  ~RemoteConnect();  // waits for the session thread: Close first
  RemoteConnect(const RemoteConnect&) = delete;
  RemoteConnect& operator=(const RemoteConnect&) = delete;

  // Starts the session thread, which sends "remote access connect", starts the process
  // and waits for it; at its end it sends the session list of the owner's session
  // directory. Always succeeds: a process that cannot start closes the session.
  Status Start() ORVEL_EXCLUDES(mu_);

  // Closes the session once: removes it from the table and its file, stops the process
  // (SIGTERM, then SIGKILL after the owner's grace time), sends "remote access
  // disconnected" and waits for the process to end. Returns how the process ended (none
  // for a tunnel that ended in order, "signal: terminated", "signal: killed"),
  // ErrWaitAlreadyCalled when it had ended before, and no error when the session was
  // closed already or the process never started.
  Status Close() ORVEL_EXCLUDES(locker_, mu_);

  const std::string& token() const { return token_; }
  const std::string& conf() const { return conf_; }
  // The tunnel process's id while it runs, for tests.
  std::optional<pid_t> pid() const ORVEL_EXCLUDES(mu_);
  // Whether the session thread has finished.
  bool Finished() const ORVEL_EXCLUDES(mu_);

 private:
  friend class RemoteConnects;
  void Run() ORVEL_EXCLUDES(mu_);
  void Join();

  RemoteConnects& svc_;
  const std::string token_;
  const std::string conf_;

  Mutex locker_;  // serialises Close

  mutable Mutex mu_ ORVEL_ACQUIRED_AFTER(locker_);
  std::condition_variable_any cv_;
  bool threadStarted_ ORVEL_GUARDED_BY(mu_) = false;
  bool closing_ ORVEL_GUARDED_BY(mu_) = false;  // a Close has begun
  bool closed_ ORVEL_GUARDED_BY(mu_) = false;   // the process handle is cleared
  bool started_ ORVEL_GUARDED_BY(mu_) = false;
  bool ended_ ORVEL_GUARDED_BY(mu_) = false;  // the thread gave up starting, or reaped the process
  bool finished_ ORVEL_GUARDED_BY(mu_) = false;
  std::optional<Process> cmd_ ORVEL_GUARDED_BY(mu_);
  Process::Exit exit_ ORVEL_GUARDED_BY(mu_) = {};

  std::jthread thread_;  // last: joined before the rest goes
};

class RemoteConnects {
 public:
  struct Options {
    // The tunnel program; empty: "/usr/bin/tunvex" below ORVEL_ROOT.
    std::string program{};
    // nullopt: the SDK log with origin "vrkg2" (the node service's lines).
    std::optional<logging::Logger> log{};
    // How long a close waits for the tunnel to end on SIGTERM before it kills it: time
    // enough to publish its retained "disconnect" state to a slow broker.
    std::chrono::milliseconds term_grace{std::chrono::seconds(5)};
  };

  explicit RemoteConnects(Node node);
  RemoteConnects(Node node, Options opts);
  ~RemoteConnects();
  RemoteConnects(const RemoteConnects&) = delete;
  RemoteConnects& operator=(const RemoteConnects&) = delete;

  // The command's handler (`remoteConnect`).
  command::Answer RemoteConnect(const command::In& in);
  // The same as a command table entry's function.
  command::Func Handler();

  // The session of `token`, if the table holds one.
  std::shared_ptr<remoteconnect::RemoteConnect> Find(const std::string& token) const ORVEL_EXCLUDES(table_mu_);
  // Sends the session list of the session directory.
  void SendSessionList() ORVEL_EXCLUDES(list_mu_);

 private:
  friend class remoteconnect::RemoteConnect;

  command::Answer Open(const std::string& token, const std::string& service) ORVEL_EXCLUDES(table_mu_, all_mu_);
  command::Answer CloseToken(const std::string& token) ORVEL_EXCLUDES(table_mu_);
  // Takes `s` out of the table unless another session holds its token; true when the
  // configuration file is no longer wanted.
  bool Remove(const remoteconnect::RemoteConnect* s) ORVEL_EXCLUDES(table_mu_);
  void Event(std::string_view tag);

  Node node_;
  std::string program_;
  logging::Logger log_;
  std::chrono::milliseconds term_grace_;

  Mutex list_mu_;  // serialises reading and sending the session list

  mutable Mutex table_mu_;
  std::map<std::string, std::shared_ptr<remoteconnect::RemoteConnect>> table_ ORVEL_GUARDED_BY(table_mu_);

  Mutex all_mu_;
  // Every session whose thread may still run, open or not, so that none outlives this.
  std::vector<std::shared_ptr<remoteconnect::RemoteConnect>> all_ ORVEL_GUARDED_BY(all_mu_);
};

}  // namespace orvel::sdk::agent::remoteconnect
