// The panic route and hook: records of checks, escaped exceptions and terminate, and the previous handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/panic_hook.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "tools/panic.hpp"

namespace nivora::lifecycle {
namespace {

// Puts a recording handler behind the lifecycle hook, as install_panic_hook does with the default one.
class PanicTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    previous_ = tools::set_panic_handler([this](const tools::PanicInfo& info) { panic_hook(info, recorder_); });
  }
  void TearDown() override {
    tools::set_panic_handler(previous_);
    LifecycleTest::TearDown();
  }

  std::vector<tools::PanicInfo> seen;
  tools::PanicHandler recorder_ = [this](const tools::PanicInfo& info) { seen.push_back(info); };
  tools::PanicHandler previous_;
};

struct NotAnException {
  int code = 7;
};

TEST_F(PanicTest, NamedThreadFailuresAreRecordedAndEndOnlyTheirThread) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const std::string long_text(300, 'x');
  const Case cases[] = {
      {"runtime-error", [] { throw std::runtime_error("счётчик ушёл в минус"); }, "счётчик ушёл в минус"},
      {"long-message", [&] { throw std::logic_error(long_text); }, std::string(240, 'x')},
      {"odd-payload", [] { throw NotAnException{}; }, "non-string panic payload"},
      {"int-payload", [] { throw 42; }, "non-string panic payload"},
  };
  for (const auto& c : cases) {
    tools::spawn_named_thread(c.name, c.body).join();
  }
  const auto panics = records_of("panic");
  ASSERT_EQ(panics.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(panics[i]["thread"], cases[i].name);
    EXPECT_EQ(panics[i]["message"], cases[i].message) << cases[i].name;
    EXPECT_TRUE(panics[i]["location"].is_null()) << "an exception carries no source location";
    EXPECT_NE(panics[i]["backtrace"].get<std::string>().find(" 0: "), std::string::npos);
    EXPECT_EQ(panics[i]["pid"], static_cast<std::uint32_t>(::getpid()));
  }
  // The previous handler saw every failure, with the message uncut.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[1].message, long_text);
}

TEST_F(PanicTest, SessionIdIsNullUntilPublishedThenTheRunsOwn) {
  // The session slot is process-wide: this test runs before anything in this program publishes one,
  // unless another test did; either way the record carries exactly what is published.
  const auto published = published_session_id();
  tools::run_panic_handler(tools::PanicInfo{"early", std::nullopt, std::string("main")});
  auto first = records_of("panic");
  ASSERT_EQ(first.size(), 1u);
  if (published) {
    EXPECT_EQ(first[0]["session_id"], *published);
  } else {
    EXPECT_TRUE(first[0]["session_id"].is_null());
  }
  LifecycleState state;
  lifecycle_start_with(state, "1.6.7", ParentFacts{});
  tools::run_panic_handler(tools::PanicInfo{"later", std::nullopt, std::nullopt});
  const auto panics = records_of("panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[1]["session_id"], state.snapshot().session_id);
}

TEST_F(PanicTest, UnnamedThreadIsNullAndLocationIsFileLineColumn) {
  std::thread([] {
    tools::run_panic_handler(
        tools::PanicInfo{"check", tools::PanicLocation{"src/a.cpp", 12, 5}, tools::current_thread_given_name()});
  }).join();
  const auto panics = records_of("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(panics[0]["thread"].is_null());
  EXPECT_EQ(panics[0]["location"], "src/a.cpp:12:5");
}

TEST_F(PanicTest, PreviousHandlerRunsWhenTheRecordCannotBeWritten) {
  // A file where the logs folder should be: nothing can be appended.
  write_text(data() / "logs", "not a folder");
  tools::spawn_named_thread("doomed", [] { throw std::runtime_error("lost record"); }).join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "lost record");
  EXPECT_EQ(seen[0].thread, "doomed");
  EXPECT_FALSE(std::filesystem::is_directory(data() / "logs"));
}

// The routes that end the process run in a child; the record they leave behind is read here.
class PanicDeathTest : public LifecycleTest {};

TEST_F(PanicDeathTest, FailedCheckRecordsItsLocationThenAborts) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        const int answer = 41;
        NIVORA_CHECK(answer == 42, "the answer drifted");
      },
      "the answer drifted");
  const auto panics = records_of("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["message"], "the answer drifted");
  const std::string location = panics[0]["location"];
  EXPECT_TRUE(location.starts_with(std::string(__FILE__) + ":")) << location;
  EXPECT_EQ(std::count(location.begin(), location.end(), ':'), 2);
  EXPECT_EQ(panics[0]["thread"], "main");
}

TEST_F(PanicDeathTest, ExceptionEscapingAnUnguardedThreadGoesThroughTerminate) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::out_of_range("index 9 of 3"); }).join();
      },
      "index 9 of 3");
  const auto panics = records_of("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["message"], "index 9 of 3");
  EXPECT_TRUE(panics[0]["thread"].is_null());
  EXPECT_TRUE(panics[0]["location"].is_null());
}

}  // namespace
}  // namespace nivora::lifecycle
