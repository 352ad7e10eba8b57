// Shared set-up of the computer-use tests: fake screen, windows, input and accessibility, and a clock
// whose waits are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "src/computer/services.hpp"
#include "src/platform/fake/fake_accessibility.hpp"
#include "src/platform/fake/fake_input.hpp"
#include "src/platform/fake/fake_screen.hpp"
#include "src/platform/fake/fake_window_system.hpp"

namespace nivora::computer::testing {

// Gives the computer-use tests a desktop made of fakes, reached through one Services object that
// points at members of the fixture. A test arranges windows and monitors on the fakes, runs the
// code on `services`, then reads the input log and `waits`. Waits return at once.
inline platform::WindowInfo make_window(std::uint32_t id, std::string app, std::optional<std::string> title,
                                        platform::WindowFrame bounds = {100, 100, 400, 300}, std::uint32_t pid = 4242) {
  platform::WindowInfo w;
  w.handle = id;
  w.window_id = id;
  w.process_id = pid;
  w.app_name = std::move(app);
  w.title = std::move(title);
  w.bounds = bounds;
  return w;
}

class ComputerTest : public ::testing::Test {
 protected:
  ComputerTest() {
    services.screen = &screen;
    services.windows = &windows;
    services.input = &input;
    services.accessibility = &accessibility;
    // The length is recorded before `on_wait` runs, so a test can use that hook to change the
    // fakes in the middle of an operation.
    services.sleep = [this](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      if (on_wait) on_wait();
    };
  }

  platform::FakeScreen screen;
  platform::FakeWindowSystem windows;
  platform::FakeInput input;
  platform::FakeAccessibility accessibility;
  Services services;
  std::vector<long long> waits;
  std::function<void()> on_wait;
};

}  // namespace nivora::computer::testing
