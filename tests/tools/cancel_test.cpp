// Tests of the cancel registry and of killing a child's process tree through it.
#include "tools/cancel.hpp"

#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/process.hpp"

namespace nivora::tools {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
};

struct Registry {
  FakeClock clock;
  std::vector<std::uint32_t> killed;
  CancelState state{[this] { return clock.now; }, [this](std::uint32_t pid) { killed.push_back(pid); }};
};

TEST(CancelRegistry, StopBeforeRegistrationIsKeptFor300Seconds) {
  struct Case {
    std::chrono::seconds gap;
    bool starts_cancelled;
  };
  for (const Case c : {Case{0s, true}, Case{299s, true}, Case{300s, false}, Case{301s, false}}) {
    Registry r;
    cancel_call(r.state, "x");
    r.clock.now += c.gap;
    auto token = cancel_register(r.state, "x");
    EXPECT_EQ(is_cancelled(token), c.starts_cancelled) << c.gap.count();
    if (c.starts_cancelled) {
      wait_call_cancelled(token);  // returns at once
    }
  }
}

TEST(CancelRegistry, SweepKeepsActiveEntriesHoweverOld) {
  Registry r;
  auto a = cancel_register(r.state, "a");
  auto b = cancel_register(r.state, "b");
  cancel_call(r.state, "stale");
  r.clock.now += 10000s;
  cancel_call(r.state, "fresh");  // runs the sweep
  EXPECT_EQ(r.state.size(), 3u);  // a, b, fresh
  EXPECT_FALSE(is_cancelled(a));
}

TEST(CancelRegistry, ReleaseRemovesEntryAndSecondStopKillsNothing) {
  Registry r;
  {
    auto token = cancel_register(r.state, "c");
    ASSERT_TRUE(cancel_attach_process(token, 4242));
    cancel_call(r.state, "c");
    cancel_call(r.state, "c");
    EXPECT_EQ(r.killed, std::vector<std::uint32_t>{4242});
    EXPECT_TRUE(is_cancelled(token));
    // Attaching after the stop records nothing and tells the caller to kill on its own.
    EXPECT_FALSE(cancel_attach_process(token, 77));
    cancel_call(r.state, "c");
    EXPECT_EQ(r.killed.size(), 1u);
  }
  EXPECT_EQ(r.state.size(), 0u);
}

TEST(CancelRegistry, DetachThenStopKillsNothing) {
  Registry r;
  auto token = cancel_register(r.state, "d");
  ASSERT_TRUE(cancel_attach_process(token, 5));
  cancel_detach_process(token);
  cancel_call(r.state, "d");
  EXPECT_TRUE(r.killed.empty());
  EXPECT_TRUE(is_cancelled(token));
}

TEST(CancelRegistry, WaitWakesOnStopFromAnotherThread) {
  CancelState state;
  auto token = cancel_register(state, "w");
  std::thread stopper([&] { cancel_call(state, "w"); });
  wait_call_cancelled(token);
  stopper.join();
  EXPECT_TRUE(is_cancelled(token));
}

TEST(CancelRegistry, UnregisteredTokenAnswersNotCancelledAndAttachSucceeds) {
  Registry r;
  auto token = cancel_register(r.state, "gone");
  // Another holder of the same id released the entry: the token has no entry left.
  { auto twin = cancel_register(r.state, "gone"); }
  EXPECT_FALSE(is_cancelled(token));
  EXPECT_TRUE(cancel_attach_process(token, 9));
}

ChildSpec spec_of(std::vector<std::string> argv, bool capture = true) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.capture_output = capture;
  return spec;
}

bool group_exists(std::uint32_t pgid) {
  return ::kill(-static_cast<pid_t>(pgid), 0) == 0;
}

TEST(CancelRegistry, StopKillsAttachedChildGroup) {
  CancelState state;
  auto token = cancel_register(state, "run");
  // A shell with a grandchild: both are in the child's group.
  auto child = ChildProcess::spawn(spec_of({"sh", "-c", "sleep 30 & sleep 30; wait"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE((*child)->attach(token));
  const auto pgid = (*child)->pid();
  std::atomic<int> code{-1};
  std::thread owner([&] { code = (*child)->wait(); });

  const auto stopped = std::chrono::steady_clock::now();
  cancel_call(state, "run");
  owner.join();
  // The stop does not wait for the 30 s sleeps: the child ends by the kill (a loaded machine may take
  // a while to schedule it, hence the loose bound).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_EQ(code.load(), 128 + SIGKILL);
  // The grandchild is killed by the same signal; its zombie goes once the system's reaper takes it.
  while (group_exists(pgid) && std::chrono::steady_clock::now() - stopped < 10s) std::this_thread::yield();
  EXPECT_FALSE(group_exists(pgid));
}

TEST(CancelRegistry, ChildStartedAfterStopIsKilledByAttach) {
  CancelState state;
  cancel_call(state, "late");
  auto token = cancel_register(state, "late");
  auto child = ChildProcess::spawn(spec_of({"sleep", "30"}, false));
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE((*child)->attach(token));
  EXPECT_EQ((*child)->wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace nivora::tools
