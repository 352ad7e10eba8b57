// The computer tools: arguments, the order of steps, replies and messages.
#include "src/computer/computer_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/computer/arguments.hpp"
#include "src/computer/input.hpp"
#include "src/computer/screenshots.hpp"
#include "src/computer/verification.hpp"
#include "src/computer/window_records.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"
#include "tools/snapshots.hpp"
#include "tools/trace.hpp"

namespace nivora::computer {

using namespace std::chrono_literals;

namespace {

// Runs the mouse, keyboard, window, display and screenshot tools by name. computer_tool wraps each
// call in a trace and hands it to run, which picks the function for the name. The functions that
// take arguments read JSON into plain values, act through Services and answer with a JSON reply or
// a Failure. Input tools also attach an observation from verify_action_effect, made after the
// action, and some give it a snapshot of the active window taken before. No state is kept here
// between calls.
constexpr std::array<std::string_view, 13> kTools = {
    "mouse_move",        "mouse_click",     "mouse_double_click", "mouse_drag",   "mouse_scroll",
    "keyboard_type",     "keyboard_press",  "keyboard_hotkey",    "list_windows", "focus_window",
    "get_active_window", "get_screen_size", "take_screenshot"};

using Outcome = std::expected<ComputerOutcome, base::Failure>;

// For replies without a picture; take_screenshot builds its own outcome because it has an image
// path to return.
Outcome reply(Json value) {
  return ComputerOutcome{std::move(value), std::nullopt};
}

// Lets key names be written loosely: " Enter " becomes "enter".
std::string trimmed_lower(std::string_view text) {
  return base::lower_text(base::trim_unicode_space(text));
}

// "left" when the key holds no string; an error for a string that names no button.
std::expected<std::pair<MouseButton, std::string>, base::Failure> read_button(const Json& args) {
  auto given = optional_string(args, "button");
  if (!given) return std::pair{MouseButton::left, std::string("left")};
  // The comparison is exact, with no trimming or lower-casing as key names get, so "Left" is an
  // error.
  if (*given == "left") return std::pair{MouseButton::left, *given};
  if (*given == "right") return std::pair{MouseButton::right, *given};
  if (*given == "middle") return std::pair{MouseButton::middle, *given};
  return std::unexpected(base::bad_arguments("Неизвестная кнопка мыши: " + *given + ". Допустимы left, right, middle"));
}

Json point_json(double x, double y) {
  return Json{{"x", x}, {"y", y}};
}

Outcome mouse_move(const Services& s, const Json& args) {
  auto x = tools::required_num_arg(args, "x");
  if (!x) return std::unexpected(x.error());
  auto y = tools::required_num_arg(args, "y");
  if (!y) return std::unexpected(y.error());
  if (auto moved = move_cursor(s, *x, *y); !moved) return std::unexpected(moved.error());
  return reply(Json{{"moved_to", point_json(*x, *y)}, {"observation", verify_action_effect(s, std::nullopt)}});
}

// Serves single and double clicks through count. All arguments are checked before anything is
// sent, so an unknown button fails without moving or pressing the mouse.
Outcome mouse_click(const Services& s, const Json& args, unsigned count) {
  auto x = tools::required_num_arg(args, "x");
  if (!x) return std::unexpected(x.error());
  auto y = tools::required_num_arg(args, "y");
  if (!y) return std::unexpected(y.error());
  auto button = read_button(args);
  if (!button) return std::unexpected(button.error());
  // Must come before the click, because the click itself may change which window is active and the
  // earlier state would be lost.
  auto before = active_window_entry(s);
  if (auto clicked = click_at(s, *x, *y, button->first, count); !clicked) return std::unexpected(clicked.error());
  return reply(Json{{"clicked", point_json(*x, *y)},
                    {"button", button->second},
                    {"clicks", count},
                    {"observation", verify_action_effect(s, before)}});
}

Outcome mouse_drag(const Services& s, const Json& args) {
  // The order of keys fixes the meaning of the slots: 0 and 1 are the start point, 2 and 3 the end
  // point. The first missing or unusable number ends the call before the drag begins.
  double values[4];
  const char* keys[] = {"from_x", "from_y", "to_x", "to_y"};
  for (int i = 0; i < 4; ++i) {
    auto value = tools::required_num_arg(args, keys[i]);
    if (!value) return std::unexpected(value.error());
    values[i] = *value;
  }
  auto button = read_button(args);
  if (!button) return std::unexpected(button.error());
  if (auto dragged = drag_mouse(s, values[0], values[1], values[2], values[3], button->first); !dragged) {
    return std::unexpected(dragged.error());
  }
  return reply(
      Json{{"dragged", Json{{"from", point_json(values[0], values[1])}, {"to", point_json(values[2], values[3])}}},
           {"observation", verify_action_effect(s, std::nullopt)}});
}

Outcome mouse_scroll(const Services& s, const Json& args) {
  const auto x = tools::optional_num_arg(args, "x");
  const auto y = tools::optional_num_arg(args, "y");
  // A call with no arguments at all is valid and scrolls down by 5. The sign of amount is kept, so
  // "up" with -3 gives dy = -3, the same as "down" with 3.
  const double amount = tools::optional_num_arg(args, "amount").value_or(5.0);
  const std::string direction = optional_string(args, "direction").value_or("down");
  double dx = 0;
  double dy = 0;
  // Up and left are positive, down and right negative: "right" with amount 4 gives dx = -4 and dy
  // = 0. The reply reports these signed values, not the direction word.
  if (direction == "up") {
    dy = amount;
  } else if (direction == "down") {
    dy = -amount;
  } else if (direction == "left") {
    dx = amount;
  } else if (direction == "right") {
    dx = -amount;
  } else {
    return std::unexpected(
        base::bad_arguments("Неизвестное направление прокрутки: " + direction + ". Допустимы up, down, left, right"));
  }
  std::optional<Point> position;
  // A position needs both coordinates; if only x or only y is given, it is ignored and the scroll
  // goes out with no position.
  if (x && y) position = Point{*x, *y};
  if (auto scrolled = scroll_wheel(s, position, dx, dy); !scrolled) return std::unexpected(scrolled.error());
  return reply(
      Json{{"scrolled", Json{{"dx", dx}, {"dy", dy}}}, {"observation", verify_action_effect(s, std::nullopt)}});
}

Outcome keyboard_type(const Services& s, const Json& args) {
  auto text = tools::required_str_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  // Taken before the typing so that the observation can set the state after it against the state
  // before it.
  auto before = active_window_entry(s);
  if (auto typed = type_unicode_text(s, *text); !typed) return std::unexpected(typed.error());
  const bool enter = optional_bool(args, "press_enter");
  if (enter) {
    // Enter goes out only once the text has been typed. If this chord fails, the call returns an
    // error although the text is already in the target window.
    if (auto pressed = send_key_chord(s, "enter", {}); !pressed) return std::unexpected(pressed.error());
  }
  // Counts the decoded text, not its bytes: "да" takes 4 bytes in UTF-8 and counts as 2.
  return reply(Json{{"typed_chars", base::utf8_decode(*text).size()},
                    {"pressed_enter", enter},
                    {"observation", verify_action_effect(s, before)}});
}

Outcome keyboard_press(const Services& s, const Json& args) {
  auto key = tools::required_str_arg(args, "key");
  if (!key) return std::unexpected(key.error());
  const std::string name = trimmed_lower(*key);
  std::vector<std::string> modifiers;
  if (args.is_object()) {
    // Modifiers are optional and read leniently: a value that is not an array is ignored, and
    // items that are not strings are skipped without an error.
    if (auto it = args.find("modifiers"); it != args.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) modifiers.push_back(trimmed_lower(item.get<std::string>()));
      }
    }
  }
  std::optional<ActionSnapshot> before;
  // Only a plain key press is compared with an earlier snapshot. With modifiers the observation is
  // made without one, as it is in keyboard_hotkey.
  if (modifiers.empty()) before = active_window_entry(s);
  if (auto pressed = send_key_chord(s, name, modifiers); !pressed) return std::unexpected(pressed.error());
  return reply(Json{{"pressed", name}, {"modifiers", modifiers}, {"observation", verify_action_effect(s, before)}});
}

Outcome keyboard_hotkey(const Services& s, const Json& args) {
  // Points into args instead of copying the array; null stands for both a missing key and a value
  // of another type.
  const Json* keys = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("keys"); it != args.end() && it->is_array()) keys = &*it;
  }
  if (keys == nullptr) return std::unexpected(base::bad_arguments(R"(Нужен массив keys, например ["cmd", "c"])"));
  std::vector<std::string> names;
  // The last usable name is the key and those before it are the modifiers: ["Ctrl", " Shift ",
  // "T"] becomes key "t" with modifiers "ctrl" and "shift". Order therefore matters, and ["c",
  // "ctrl"] would press "ctrl" with "c" as its modifier.
  for (const auto& item : *keys) {
    if (!item.is_string()) continue;
    auto name = trimmed_lower(item.get<std::string>());
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Also reached when the array had items but each was blank or not a string.
  if (names.empty()) return std::unexpected(base::bad_arguments("Массив keys пуст"));
  // Copied before pop_back, which destroys the element that back() refers to.
  const std::string key = names.back();
  names.pop_back();
  if (auto pressed = send_key_chord(s, key, names); !pressed) return std::unexpected(pressed.error());
  return reply(Json{{"pressed", key}, {"modifiers", names}, {"observation", verify_action_effect(s, std::nullopt)}});
}

Outcome list_windows(const Services& s, const Json& args) {
  const bool offscreen = optional_bool(args, "include_offscreen");
  const bool system = optional_bool(args, "include_system");
  const auto contains = optional_string(args, "app_contains");
  const std::string needle = contains ? base::lower_text(*contains) : std::string();
  Json windows = Json::array();
  for (const auto& w : window_list_entries(s)) {
    if (!offscreen && !w.on_screen) continue;
    // Without include_system only windows on layer 0 of at least 40 by 40 remain. The negated form
    // !(width >= 40) also drops a NaN size, which width < 40 would let through.
    if (!system && (w.layer != 0 || !(w.bounds.width >= 40) || !(w.bounds.height >= 40))) continue;
    if (contains && !window_matches_text(needle, w)) continue;
    windows.push_back(window_info_json(w));
  }
  // Read before the array is moved into the reply: the braces are evaluated left to right, so a
  // size() call there would see the moved-from array.
  const auto count = windows.size();
  return reply(Json{{"windows", std::move(windows)}, {"count", count}});
}

Outcome focus_window(const Services& s, const Json& args) {
  tools::trace_step("focus_window: list windows");
  // One listing serves both ways of choosing, so an id and an app name are matched against the
  // same set of windows.
  const auto listed = window_list_entries(s);
  WindowInfo chosen;
  std::optional<std::string> note;
  // window_id takes precedence over app. An id that is negative, a string or a fraction counts as
  // absent, so the call then needs app.
  if (auto id = non_negative_integer(args, "window_id")) {
    auto resolved = resolve_window_id(static_cast<std::uint32_t>(*id), listed);
    if (!resolved) return std::unexpected(resolved.error());
    chosen = resolved->window;
    note = resolved->note;
  } else {
    auto app = tools::required_str_arg(args, "app");
    if (!app) return std::unexpected(app.error());
    const std::string needle = base::lower_text(*app);
    // The first match in list order wins, and only on-screen windows on layer 0 are considered.
    // The pointer leads into listed, so the record is copied to chosen once the search is over.
    const WindowInfo* found = nullptr;
    for (const auto& w : listed) {
      if (w.on_screen && w.layer == 0 && window_matches_text(needle, w)) {
        found = &w;
        break;
      }
    }
    if (found == nullptr) return std::unexpected(base::not_found("Не найдено окно, подходящее под «" + needle + "»"));
    chosen = *found;
  }
  tools::trace_step("focus_window: focus " + hex_id(chosen.window_id));
  if (auto focused = focus_window_sequence(s, chosen); !focused) return std::unexpected(focused.error());
  tools::trace_step("focus_window: settle");
  // The pause gives the focus change time to take effect; reading the active window at once could
  // still report the previous one.
  s.wait(120ms);
  tools::trace_step("focus_window: read active window");
  const auto active = foreground_window_info(s);
  // focused is the chosen window as it was listed before the change, active_window what is in
  // front after the pause. They may differ, and that is not reported as an error, so the caller
  // has to compare them.
  Json out{{"focused", window_info_json(chosen)},
           {"active_window", active ? window_info_json(*active) : Json(nullptr)}};
  if (note) out["note"] = *note;
  return reply(std::move(out));
}

Outcome get_active_window(const Services& s) {
  const auto active = foreground_window_info(s);
  return reply(Json{{"active_window", active ? window_info_json(*active) : Json(nullptr)}});
}

Outcome get_screen_size(const Services& s) {
  auto displays = enum_displays(s);
  if (!displays) return std::unexpected(displays.error());
  Json list = Json::array();
  Json main_index = nullptr;
  for (const auto& d : *displays) {
    list.push_back(display_info_json(d));
    // The first display marked main is taken; the index stays null when none is marked.
    if (d.is_main && main_index.is_null()) main_index = d.index;
  }
  return reply(Json{{"displays", std::move(list)},
                    {"main_display_index", main_index},
                    {"coordinate_space", "points, global desktop, origin at top-left of the main display"}});
}

Outcome take_screenshot(const Services& s, const Json& args) {
  // Each step needs the one before it, and the file path is requested only once the scaled PNG
  // exists, so a failed capture or scaling writes nothing.
  auto capture = capture_screenshot_target(s, args);
  if (!capture) return std::unexpected(capture.error());
  auto shot = scale_screenshot(*capture, tools::optional_num_arg(args, "max_width"));
  if (!shot) return std::unexpected(shot.error());
  auto path = tools::new_screenshot_path(capture->label);
  if (!path) return std::unexpected(path.error());
  // The view refers to the PNG bytes inside shot without copying them, so shot must live until the
  // write returns.
  if (auto written = tools::write_whole_file(
          *path, std::string_view(reinterpret_cast<const char*>(shot->png.data()), shot->png.size()));
      !written) {
    return std::unexpected(written.error());
  }
  Json out = screenshot_result_json(*shot, capture->label, capture->context);
  out["path"] = *path;
  // Tells the model how to turn a pixel of the saved image into a click point: with click_origin.x
  // = 100 and point_scale = 1.5, image_x = 200 gives click_x = 400.
  out["coordinates"] =
      "click_x = click_origin.x + image_x * point_scale; click_y = click_origin.y + image_y * point_scale";
  return ComputerOutcome{std::move(out), *path};
}

// These names must stay in step with kTools, which feeds the registry. A name added only there is
// offered as a tool but ends in the error below; a name added only here is not registered.
Outcome run(const Services& s, std::string_view name, const Json& args) {
  if (name == "mouse_move") return mouse_move(s, args);
  if (name == "mouse_click") return mouse_click(s, args, 1);
  if (name == "mouse_double_click") return mouse_click(s, args, 2);
  if (name == "mouse_drag") return mouse_drag(s, args);
  if (name == "mouse_scroll") return mouse_scroll(s, args);
  if (name == "keyboard_type") return keyboard_type(s, args);
  if (name == "keyboard_press") return keyboard_press(s, args);
  if (name == "keyboard_hotkey") return keyboard_hotkey(s, args);
  if (name == "list_windows") return list_windows(s, args);
  if (name == "focus_window") return focus_window(s, args);
  if (name == "get_active_window") return get_active_window(s);
  if (name == "get_screen_size") return get_screen_size(s);
  if (name == "take_screenshot") return take_screenshot(s, args);
  return std::unexpected("Неизвестный computer tool: " + std::string(name));
}

}  // namespace

bool is_computer_tool(std::string_view name) {
  return std::ranges::find(kTools, name) != kTools.end();
}

// The span refers to a constant array with static storage, so callers may keep it and the names in
// it.
std::span<const std::string_view> computer_tool_names() {
  return kTools;
}

std::expected<ComputerOutcome, base::Failure> computer_tool(const Services& services, std::string_view name,
                                                            const Json& args) {
  auto trace = tools::trace_call_begin("computer " + std::string(name) + " " + tools::args_summary(args));
  Outcome outcome = run(services, name, args);
  // Failures come back as values in outcome, so the trace is closed for failed calls as well as
  // successful ones.
  tools::trace_call_end(trace);
  return outcome;
}

}  // namespace nivora::computer
