/*
 * Boots real BootstrapImpl objects with fake components and checks two records of each run: the
 * journal of starts and stops, and the captured text of standard output and error. Boot returns
 * only after a stop, so every test needs a source for one: StopWhenReady once the ready file
 * appears, a fake that sends SIGTERM from its Start, or a panic. These are real signals to the
 * test process, which is why they are blocked before main runs. The capture redirects the
 * descriptors of the whole process, so only one boot can run at a time.
 */
#include "orvel-edge/internal/bootstrap/bootstrap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::bootstrap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The stop signals must be blocked before any thread of the test process exists.
const bool kSignalsBlocked = [] {
  // A thread inherits the signal mask of its creator. A thread started before this would leave
  // SIGTERM unblocked, and the signal's default action would end the test process. As a
  // namespace-scope initializer it runs ahead of main.
  BlockStopSignals();
  return true;
}();

// What the fake components did, in order.
class Journal {
 public:
  void Add(std::string e) {
    // The entries come from the boot thread and, for stops, from the thread that called Boot.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// How a fake's Start ends. In each case the start is journaled first, so failed and throwing
// starts show up in the events too. kSigterm signals the process and then reports success, so the
// boot carries on.
enum class Act { kOk, kFail, kThrow, kSigterm };

// Keeps a reference to the journal, so the tests declare the Journal ahead of the BootstrapImpl
// that owns the fakes.
class FakeService : public core::Service {
 public:
  FakeService(std::string name, Journal& j, Act act) : name_(std::move(name)), j_(j), act_(act) {}
  Status Start() override {
    j_.Add("start " + name_);
    switch (act_) {
      case Act::kOk:
        return {};
      case Act::kFail:
        return Fail(Error::New("no disk"));
      case Act::kThrow:
        throw std::runtime_error("nil pointer dereference in " + name_);
      case Act::kSigterm:
        ::kill(::getpid(), SIGTERM);
        return {};
    }
    return {};
  }
  Status Stop() override {
    j_.Add("stop " + name_);
    return {};
  }

 private:
  std::string name_;
  Journal& j_;
  Act act_;
};

// An enabled slot whose constructor makes a FakeService. The name and act are copied into the
// function, the journal is held by reference.
Metadata Slot(const std::string& name, Journal& j, Act act = Act::kOk) {
  return {.name = name, .new_func = [name, &j, act](core::Bootstrap&) {
            return std::make_unique<FakeService>(name, j, act);
          }};
}

// Runs Boot with standard output and error captured into one text.
std::string BootCaptured(BootstrapImpl& b, std::vector<Phase> phases) {
  // mkstemp writes the final name into this array, so it cannot be a string literal.
  char path[] = "/tmp/bootstrap-test-XXXXXX";
  int fd = ::mkstemp(path);
  // Text buffered before the capture has to leave first, or it would end up in the file.
  // Redirecting descriptors instead of streams also catches the stack frames, which are written
  // straight to descriptor 2. Both descriptors share one file offset, so their output stays in
  // order.
  std::fflush(nullptr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  (void)b.Boot(std::move(phases));
  // Flushed while the descriptors still point at the file; otherwise the last buffered lines would
  // go to the real output.
  std::fflush(nullptr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

// Ends the boot once everything is up, as an operator's SIGTERM would: it watches for
// the ready file, which the boot writes after its ready box.
class StopWhenReady {
 public:
  // Sets the ready file path, so it has to be built before Boot is called. Without a path it makes
  // a directory of its own, which the destructor removes; a path that was passed in stays the
  // caller's to clean up.
  explicit StopWhenReady(BootstrapImpl& b, std::string path = "") : path_(std::move(path)) {
    if (path_.empty()) {
      char dir[] = "/tmp/bootstrap-stop-XXXXXX";
      dir_ = ::mkdtemp(dir);
      path_ = dir_ + "/ready";
    }
    b.SetReadFdPath(path_);
    watcher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        struct stat st{};
        // lstat does not follow links and only a regular file counts, so a stale directory or a
        // planted link at the path does not trigger the stop.
        if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          ::kill(::getpid(), SIGTERM);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~StopWhenReady() {
    // Assigning an empty jthread asks the watcher to stop and joins it. This happens before the
    // directory goes away, and it also ends a watcher whose file never appeared.
    watcher_ = {};
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::string path_;
  std::jthread watcher_;
};

using testutil::ExpectInOrder;

// Builds the expected frame separately from PrintBox, so a change to the drawing there shows up as
// a failure here.
std::string Box(const std::string& text) {
  std::string bar;
  for (int i = 0; i < 56; ++i) bar += "═";
  return "\n╔" + bar + "╗\n║ " + text + "\n╚" + bar + "╝\n";
}

TEST(BootstrapTest, FailedStartIsLoggedBootGoesOnAndItIsStillStopped) {
  Journal j;
  BootstrapImpl b;
  b.SetLogo("TQX", "LOGO\n");
  StopWhenReady stopper(b);
  std::vector<Phase> phases;
  phases.push_back({.services = {Slot("a", j), Slot("b", j, Act::kFail), Slot("c", j)}, .name = "init"});
  phases.push_back({.services = {Slot("d", j)}, .name = "base"});
  std::string out = BootCaptured(b, std::move(phases));

  // b is stopped although its Start failed, because its slot was filled before Start was called.
  EXPECT_THAT(j.Events(), ElementsAre("start a", "start b", "start c", "start d", "stop d", "stop c", "stop b",
                                      "stop a"));
  // The second newline after LOGO is the one Boot adds to the logo. The plain "TQX is stopping"
  // and "TQX is stopped" lines come after the stopped box, because Boot logs them once the stop
  // begun by the signal has returned.
  ExpectInOrder(out, {"LOGO\n\n", Box("PHASE: init(1/2) is starting)"), "SERVICE:a(1/3) is starting",
                      "SERVICE:a(1/3) is started", "SERVICE:b(2/3) is starting",
                      "ERROR[", "] <bootstrap> failed to start service:b, err:no disk\n", "SERVICE:c(3/3) is started",
                      Box("PHASE: init(1/2) is ready)"), Box("PHASE: base(2/2) is starting)"),
                      Box("TQX is Ready"),
                      "receive signal, TQX is stopping", Box("PHASE: base(2/2) is stopping)"),
                      "SERVICE:d(1/1) is stopping", "SERVICE:d(1/1) is stopped", Box("PHASE: base(2/2) is stopped)"),
                      Box("PHASE: init(1/2) is stopping)"), "SERVICE:c(3/3) is stopping",
                      Box("PHASE: init(1/2) is stopped)"), Box("TQX is stopped"), "<bootstrap> TQX is stopping\n",
                      "<bootstrap> TQX is stopped\n"});
  EXPECT_THAT(out, Not(HasSubstr("SERVICE:b(2/3) is started")));
  // The stop cancelled the root context.
  EXPECT_TRUE(b.Context().Done());
}

TEST(BootstrapTest, PanicInFifthSlotDumpsAndStopsWhatWasBuilt) {
  struct Case {
    bool in_constructor;
  };
  // The same slot panics in two ways: first its Start throws, then its constructor does. No ready
  // file is ever written here; the boot thread's own SIGTERM ends each run.
  for (const Case c : {Case{false}, Case{true}}) {
    Journal j;
    BootstrapImpl b;
    b.SetLogo("TQX", "");
    std::vector<Phase> phases(2);
    phases[0].name = "init";
    phases[0].services.push_back(Slot("first", j));
    phases[1].name = "device";
    for (std::string n : {"s1", "s2", "s3", "s4", "s5", "s6", "s7"}) {
      Metadata m = Slot(n, j, n == "s5" && !c.in_constructor ? Act::kThrow : Act::kOk);
      // With a throwing constructor the slot never receives a service, whereas a throwing Start
      // leaves a constructed one behind.
      if (n == "s5" && c.in_constructor) {
        m.new_func = [](core::Bootstrap&) -> std::unique_ptr<core::Service> {
          throw std::runtime_error("index out of range");
        };
      }
      phases[1].services.push_back(std::move(m));
    }
    // A phase after the panic. It is never started, yet the stop still walks over it and reports
    // its slot as empty.
    phases.push_back({.services = {Slot("never", j)}, .name = "supports"});
    std::string out = BootCaptured(b, std::move(phases));

    std::vector<std::string> expected = {"start first", "start s1", "start s2", "start s3", "start s4"};
    // s5 is journaled only when it was constructed, and then it is stopped as well. The
    // constructor case has neither entry.
    if (!c.in_constructor) expected.push_back("start s5");
    if (!c.in_constructor) expected.push_back("stop s5");
    for (std::string e : {"stop s4", "stop s3", "stop s2", "stop s1", "stop first"}) expected.push_back(e);
    EXPECT_THAT(j.Events(), ElementsAreArray(expected));

    const std::string marker =
        "******** PANIC DUMP STACK *****************************************************************";
    // The dump comes before "receive signal" because the boot thread writes it and only then
    // raises SIGTERM. The stopping and stopped lines for s5 appear in both cases, since they are
    // logged for an empty slot too.
    ExpectInOrder(out, {"<bootstrap> " + marker + "\n",
                        c.in_constructor ? "index out of range\n" : "nil pointer dereference in s5\n",
                        "<bootstrap> " + marker + "\n", "receive signal, TQX is stopping",
                        Box("PHASE: supports(3/3) is stopping)"), "WARNING[",
                        "<bootstrap> skip to stop service:never, err: empty", "skip to stop service:s7, err: empty",
                        "skip to stop service:s6, err: empty", "SERVICE:s5(5/7) is stopping",
                        "SERVICE:s5(5/7) is stopped", "TQX is stopped"});
    EXPECT_THAT(out, Not(HasSubstr("TQX is Ready")));
    EXPECT_THAT(out, Not(HasSubstr("SERVICE:s5(5/7) is started")));
    if (c.in_constructor) {
      EXPECT_THAT(out, HasSubstr("skip to stop service:s5, err: empty"));
    }
  }
}

TEST(BootstrapTest, SigtermDuringPhaseThreeStillStartsEveryPhaseThenStopsInReverse) {
  Journal j;
  BootstrapImpl b;
  b.SetLogo("TQX", "");
  std::vector<Phase> phases;
  phases.push_back({.services = {Slot("audit", j)}, .name = "init"});
  phases.push_back({.services = {Slot("internalServer", j)}, .name = "base"});
  // network sends the signal from its Start, and ethernet after it in the same phase must still be
  // started.
  phases.push_back({.services = {Slot("network", j, Act::kSigterm), Slot("ethernet", j)}, .name = "network"});
  // Once the signal is in, the root context ends while the boot still goes on.
  phases.push_back({.services = {{.name = "waiter", .new_func = [&j](core::Bootstrap& root) {
                                    bool cancelled = false;
                                    // Waits in steps of 10 ms, at most 1000 of them or about 10
                                    // seconds, so a missing cancellation gives "context alive" and
                                    // a failed comparison instead of a hang.
                                    for (int i = 0; i < 1000 && !cancelled; ++i) {
                                      cancelled = !root.Context().SleepFor(std::chrono::milliseconds(10));
                                    }
                                    j.Add(cancelled ? "context cancelled" : "context alive");
                                    return std::make_unique<FakeService>("waiter", j, Act::kOk);
                                  }}},
                    .name = "information"});
  phases.push_back({.services = {Slot("time", j)}, .name = "device"});
  std::string out = BootCaptured(b, std::move(phases));

  // "context cancelled" precedes "start waiter" because it is journaled in the constructor. It
  // shows that the stop cancels the context before waiting for the boot to finish.
  EXPECT_THAT(j.Events(),
              ElementsAre("start audit", "start internalServer", "start network", "start ethernet", "context cancelled",
                          "start waiter", "start time", "stop time", "stop waiter", "stop ethernet", "stop network",
                          "stop internalServer", "stop audit"));
  // The ready box still appears after the signal, as the boot runs to its end before any phase is
  // stopped.
  ExpectInOrder(out, {"receive signal, TQX is stopping", Box("PHASE: device(5/5) is ready)"), Box("TQX is Ready"),
                      Box("PHASE: device(5/5) is stopping)"), Box("PHASE: init(1/5) is stopped)"),
                      Box("TQX is stopped")});
}

TEST(BootstrapTest, GetSvcFindsTheFirstSlotOfAName) {
  Journal j;
  BootstrapImpl b;
  StopWhenReady stopper(b);
  core::Service* first = nullptr;
  core::Service* seen_by_later = nullptr;
  // A value that is neither null nor a real service, so the check for null below passes only if
  // the lookup ran and returned null.
  core::Service* not_yet_built = reinterpret_cast<core::Service*>(1);
  std::vector<Phase> phases;
  phases.push_back({.services = {{.name = "core-db",
                                  .new_func =
                                      [&](core::Bootstrap& root) {
                                        // The slot named "later" is already in the table at this
                                        // point but has no service yet.
                                        not_yet_built = root.GetSvc("later");
                                        auto s = std::make_unique<FakeService>("core-db#1", j, Act::kOk);
                                        // Noted before ownership passes to the bootstrap, for
                                        // comparing addresses afterwards.
                                        first = s.get();
                                        return s;
                                      }},
                                 Slot("later", j)},
                    .name = "base"});
  phases.push_back({.services = {Slot("core-db", j),
                                 {.name = "user", .new_func = [&](core::Bootstrap& root) {
                                    // By now both core-db services exist, as the second one sits
                                    // just before this slot; the lookup must still give the first.
                                    seen_by_later = root.GetSvc("core-db");
                                    return std::make_unique<FakeService>("user", j, Act::kOk);
                                  }}},
                    .name = "supports"});
  (void)BootCaptured(b, std::move(phases));

  EXPECT_EQ(not_yet_built, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(seen_by_later, first);
  // Stopping does not destroy the services, so the lookup still works after Boot has returned.
  EXPECT_EQ(b.GetSvc("core-db"), first);
  EXPECT_EQ(b.GetSvc("nope"), nullptr);
}

TEST(BootstrapTest, DisabledPhasesAndSlotsAreSkipped) {
  Journal j;
  BootstrapImpl b;
  StopWhenReady stopper(b);
  std::vector<Phase> phases;
  phases.push_back({.services = {Slot("on", j), Slot("off", j)}, .name = "base"});
  phases[0].services[1].disable = true;
  phases.push_back({.services = {Slot("hidden", j)}, .name = "extra", .disable = true});
  std::string out = BootCaptured(b, std::move(phases));
  // Neither disabled component is started or stopped.
  EXPECT_THAT(j.Events(), ElementsAre("start on", "stop on"));
  // The stop meets both as empty slots, hidden before off because the last phase is handled first.
  ExpectInOrder(out, {"SERVICE:off(2/2) is disable", Box("PHASE: extra(2/2) is disable)"),
                      "skip to stop service:hidden, err: empty", "skip to stop service:off, err: empty"});
}

TEST(BootstrapTest, HooksRunAfterEveryPhaseAndReportFailures) {
  Journal j;
  BootstrapImpl b;
  b.SetLogo("TQX", "");
  b.RegisterPostStartFunc("warmup", [&j] {
    j.Add("post-start");
    return Status{};
  });
  // Registered second but run first, since hooks go in the order of their names and "broken" sorts
  // before "warmup". That warmup still succeeds shows that a failed hook does not hold back the
  // next.
  b.RegisterPostStartFunc("broken", [] { return Status(Fail(Error::New("cold"))); });
  b.RegisterReadyFunc("announce", [&j] {
    j.Add("ready");
    return Status{};
  });
  b.RegisterPreStopFunc("flush", [&j] {
    j.Add("pre-stop");
    return Status{};
  });
  StopWhenReady stopper(b);
  std::string out = BootCaptured(b, {{.services = {Slot("x", j)}, .name = "base"}});
  // The pre-stop hook runs while x is still up.
  EXPECT_THAT(j.Events(), ElementsAre("start x", "post-start", "ready", "pre-stop", "stop x"));
  ExpectInOrder(out, {Box("PHASE: base(1/1) is ready)"), "POST START >> broken is starting",
                      "ERROR[", "<bootstrap> POST START:broken is done(fail:cold)", "POST START << warmup is done(success)",
                      "READY >> announce is starting", "READY << announce is done(success)", Box("TQX is Ready"),
                      "PRE STOP:flush is done"});
}

TEST(BootstrapTest, ReadyFileIsReplacedOnlyOnceEverythingStarted) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/bootstrap-ready-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string ready = dir + "/.ready";
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep";
  // A directory with content cannot be removed by unlink, so this tests the recursive removal at
  // the start of Boot.
  fs::create_directories(ready + "/stale");  // a stale tree from an earlier run

  Journal j;
  BootstrapImpl b;
  // Starts as true, so the test also fails if the hook never ran.
  bool existed_during_boot = true;
  b.RegisterPostStartFunc("plant", [&] {
    // symlink_status looks at the entry itself, so even a link that points nowhere would count as
    // existing. Post-start hooks run after the phases and before the ready file is written.
    existed_during_boot = fs::exists(fs::symlink_status(ready));
    // Someone plants a link to another file in the shared directory.
    fs::create_symlink(victim, ready);
    return Status{};
  });
  // The path holds a link to a regular file for a moment, which the watcher passes over because it
  // does not follow links.
  StopWhenReady stopper(b, ready);
  ::umask(0077);
  (void)BootCaptured(b, {{.services = {Slot("x", j)}, .name = "init"}});
  ::umask(0022);

  EXPECT_FALSE(existed_during_boot);
  struct stat st{};
  ASSERT_EQ(::lstat(ready.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Under the umask of 0077 set for the boot, creating the file with 0644 would leave 0600. The
  // full 0644 shows that the mode was set again after creation.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  // The planted link was removed and replaced, and the file it pointed to kept its content.
  EXPECT_EQ(content, "keep");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::edge::bootstrap
