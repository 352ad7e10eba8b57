// Closing the main window quits the app while nothing else can take it over.
#include "src/core_services/main_window_close.hpp"

#include "src/app.hpp"
#include "src/lifecycle/exit.hpp"

namespace nivora::core_services {

namespace {

std::function<void()>& hand_over_slot() {
  static std::function<void()> hand_over;
  return hand_over;
}

}  // namespace

void set_main_window_hand_over(std::function<void()> hand_over) { hand_over_slot() = std::move(hand_over); }

bool on_main_window_close(App& app, std::string_view label) {
  if (label != "main") return false;
  if (const auto& hand_over = hand_over_slot()) {
    hand_over();
    return true;
  }
  lifecycle::exit_application(app, lifecycle::kExitMainWindowClosed);
  return true;
}

void install_main_window_close(App& app) {
  app.shell().set_close_request_handler([&app](std::string_view label) { return on_main_window_close(app, label); });
}

}  // namespace nivora::core_services
