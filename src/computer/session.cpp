// The session check: a Wayland session lets no program see other programs' windows or inject input.
#include "src/computer/session.hpp"

#include <cstdlib>

namespace nivora::computer {

namespace {

// Reads the session's environment variables and decides whether computer use must be refused.
// session_environment takes the snapshot and session_refusal judges just the values it is given,
// so the decision itself never touches the process environment.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so a blank DISPLAY is refused like a missing one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

SessionEnvironment session_environment() {
  return SessionEnvironment{variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE")};
}

std::optional<std::string> session_refusal(const SessionEnvironment& environment) {
  // Wayland is tested before DISPLAY because XWayland sets DISPLAY inside a Wayland session, which
  // would otherwise pass for X11.
  if (environment.session_type == "wayland" || environment.wayland_display) {
    return std::string(
        "Управление компьютером работает только в сеансе X11, а этот сеанс — Wayland: снимки экрана, мышь, "
        "клавиатура и чтение чужих окон здесь недоступны. Скажи человеку, что этот шаг ему нужно сделать самому "
        "или войти в сеанс X11 (Xorg)");
  }
  if (!environment.display) {
    return std::string(
        "Управление компьютером работает только в сеансе X11, а дисплея X11 нет (DISPLAY не задан): снимки "
        "экрана, мышь, клавиатура и чтение чужих окон недоступны. Скажи человеку, что этот шаг ему нужно сделать "
        "самому");
  }
  return std::nullopt;
}

}  // namespace nivora::computer
