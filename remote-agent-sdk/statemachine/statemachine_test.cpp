#include "remote-agent-sdk/statemachine/statemachine.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::sdk::statemachine {
namespace {

using testutil::CaptureFd;
using testutil::WaitFor;

// Waits until `sub` holds a state and returns it (nullopt when none came in time).
std::optional<State> Next(const Subscriber& sub) {
  std::optional<State> got;
  WaitFor([&] { return (got = sub->TryReceive()).has_value() || sub->Closed(); });
  return got;
}

TEST(StateNames, EveryStateAndUnknownNumbers) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "init"},          {1, "pending approval"},        {2, "provisioning"},         {3, "connecting"},
      {4, "connected"},     {5, "disconnected"},            {6, "error"},                {7, "device deleted"},
      {8, "enrollment not accepted"}, {9, "certificate expired"}, {10, "rejected"}, {11, "unknown"},
      {255, "unknown"},
  };
  for (auto [n, name] : cases) EXPECT_EQ(StateName(static_cast<State>(n)), name) << n;
}

TEST(StateMachine, NewMachineIsInit) {
  StateMachine sm;
  EXPECT_EQ(sm.GetStatus(), "init");
}

TEST(StateMachine, TransitionsPrintedAndBroadcastInOrder) {
  StateMachine sm;
  Subscriber a = sm.Subscribe();
  Subscriber b = sm.Subscribe();
  CaptureFd out;
  const State seq[] = {State::kConnecting, State::kConnected, State::kConnected, State::kDisconnected};
  for (State s : seq) {
    sm.SetStatus(s);
    EXPECT_EQ(sm.GetStatus(), StateName(s));
    // Read as they come, so neither subscriber falls behind.
    EXPECT_EQ(Next(a), s);
    EXPECT_EQ(Next(b), s);
  }
  EXPECT_EQ(out.Stop(),
            "State transition: init -> connecting\n"
            "State transition: connecting -> connected\n"
            "State transition: connected -> connected\n"
            "State transition: connected -> disconnected\n");
  EXPECT_FALSE(a->Closed());
}

TEST(StateMachine, FullStatusQueueDropsTheChangeButKeepsTheState) {
  StateMachine sm(/*start_broadcast=*/false);
  Subscriber sub = sm.Subscribe();
  CaptureFd out;
  for (int i = 0; i <= 10; ++i) sm.SetStatus(static_cast<State>(i));  // eleven changes
  std::string printed = out.Stop();
  EXPECT_EQ(sm.GetStatus(), "rejected");
  EXPECT_NE(printed.find("State transition: certificate expired -> rejected\n"
                         "Warning: Status channel is full, dropping status: rejected\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Warning"), printed.rfind("Warning"));  // only the eleventh

  sm.StartBroadcast();
  // The ten queued changes go out in order; the idle subscriber holds the first five,
  // and is closed at the sixth.
  ASSERT_TRUE(WaitFor([&] { return sub->Closed(); }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sub->Receive(), static_cast<State>(i));
  EXPECT_EQ(sub->Receive(), std::nullopt);
}

TEST(StateMachine, IdleSubscriberGetsFiveThenIsClosedWithoutHoldingUpOthers) {
  StateMachine sm;
  Subscriber idle = sm.Subscribe();
  Subscriber reader = sm.Subscribe();
  CaptureFd out;
  for (int i = 0; i < 20; ++i) {
    State s = static_cast<State>(i % 11);
    sm.SetStatus(s);
    // The reader has the state only once its broadcast pass is over, so the idle
    // subscriber was offered it too.
    ASSERT_EQ(Next(reader), s) << i;
    if (i < 5) {
      EXPECT_FALSE(idle->Closed()) << i;
    } else {
      EXPECT_TRUE(WaitFor([&] { return idle->Closed(); })) << i;  // dropped right after the pass
    }
  }
  out.Stop();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idle->TryReceive(), static_cast<State>(i));
  EXPECT_EQ(idle->Receive(), std::nullopt);  // closed and drained
  EXPECT_FALSE(reader->Closed());

  // Dropped means gone from the set: unsubscribing it now does nothing.
  sm.Unsubscribe(idle);
  // Subscribing again hears later changes.
  Subscriber again = sm.Subscribe();
  CaptureFd quiet;
  sm.SetStatus(State::kError);
  EXPECT_EQ(Next(again), State::kError);
}

TEST(StateMachine, UnsubscribeClosesOnceAndKeepsQueuedStates) {
  StateMachine sm;
  Subscriber sub = sm.Subscribe();
  Subscriber other = sm.Subscribe();
  CaptureFd out;
  sm.SetStatus(State::kConnecting);
  ASSERT_EQ(Next(other), State::kConnecting);
  sm.Unsubscribe(sub);
  sm.Unsubscribe(sub);                                // second time: nothing
  sm.Unsubscribe(std::make_shared<Subscription>());   // never subscribed: nothing
  EXPECT_TRUE(sub->Closed());
  sm.SetStatus(State::kConnected);
  ASSERT_EQ(Next(other), State::kConnected);
  EXPECT_EQ(sub->Receive(), State::kConnecting);  // queued before the close
  EXPECT_EQ(sub->Receive(), std::nullopt);        // nothing after it
  EXPECT_FALSE(other->Closed());
}

TEST(StateMachine, ReceiveEndsOnStopRequest) {
  StateMachine sm;
  Subscriber sub = sm.Subscribe();
  std::stop_source stop;
  std::atomic<bool> ended = false;
  std::optional<State> got = State::kError;
  std::jthread waiter([&] {
    got = sub->Receive(stop.get_token());
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  stop.request_stop();
  ASSERT_TRUE(WaitFor([&] { return ended.load(); }));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sub->Closed());
}

TEST(StateMachine, ConcurrentChangesAndSubscribersStayConsistent) {
  StateMachine sm;
  CaptureFd out;
  std::atomic<bool> done = false;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) sm.SetStatus(static_cast<State>((t + i) % 11));
    });
  }
  std::jthread churn([&] {
    while (!done) {
      Subscriber sub = sm.Subscribe();
      sub->TryReceive();
      (void)sm.GetStatus();
      sm.Unsubscribe(sub);
    }
  });
  threads.clear();  // joins the setters
  done = true;
  churn.join();
  // After the storm the machine still works: the last change is stored and announced.
  Subscriber sub = sm.Subscribe();
  // Let the broadcast thread drain what the storm queued.
  ASSERT_TRUE(WaitFor([&] {
    sm.SetStatus(State::kConnected);
    std::optional<State> s;
    while (auto got = sub->TryReceive()) s = got;
    if (sub->Closed()) sub = sm.Subscribe();
    return s == State::kConnected;
  }));
  out.Stop();
  EXPECT_EQ(sm.GetStatus(), "connected");
}

}  // namespace
}  // namespace orvel::sdk::statemachine
