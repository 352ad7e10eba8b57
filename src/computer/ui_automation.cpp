// The UI tool entry: window id, the window's element, the five tools, the re-created-window note.
#include "src/computer/ui_automation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/computer/arguments.hpp"
#include "src/computer/geometry.hpp"
#include "src/computer/ui_actions.hpp"
#include "src/computer/window_records.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/trace.hpp"

namespace nivora::computer {

using Json = nlohmann::json;
namespace fact = platform::fact;

namespace {

// Each call takes a window id, finds that window's element in the accessibility tree and runs one
// tool on it, giving back JSON or a failure text. ui_automation_tool does its work inside the
// accessibility service's callback: it looks up the handle, lets window_element match the window
// to a bus object, and builds the UiContext that the tools share. place_window_inside has to
// correct the context's origin before ui_automation_dispatch runs, because click points are
// computed from it. The tools then lean on the walk, lookup and text functions of the element code
// and shape their results into JSON.
constexpr std::array<std::string_view, 5> kTools = {"ui_tree", "ui_find", "ui_click", "ui_set_value", "ui_read_text"};
constexpr std::string_view kNeedElementId = "Нужен element_id из ui_tree или ui_find";
constexpr std::string_view kCoordinates =
    "click_x и click_y — точки экрана, передавай их в mouse_click как есть; кнопки и пункты лучше нажимать "
    "ui_click по element_id";

using Answer = std::expected<Json, base::Failure>;

// A trimmed string; blank counts as absent.
std::optional<std::string> trimmed_arg(const Json& args, const char* key) {
  // The trimmed text is a view into the local value, so it is copied into a new string before
  // returning.
  auto value = optional_string(args, key);
  if (!value) return std::nullopt;
  const auto trimmed = base::trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The fallback stands in for a missing number and the clamp follows, so odd requests are adjusted
// rather than refused. For depth (fallback 6, range 1 to 20), a missing value gives 6, 0 gives 1
// and 50 gives 20.
std::uint64_t bounded(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t low,
                      std::uint64_t high) {
  return std::clamp(value.value_or(fallback), low, high);
}

Answer ui_tree(const UiContext& context, const Json& args, std::uint32_t window_id) {
  const auto depth = static_cast<std::int32_t>(bounded(non_negative_integer(args, "depth"), 6, 1, 20));
  const auto max_elements = bounded(non_negative_integer(args, "max_elements"), 400, 1, 5000);
  // Role names are lower-cased to match what ui_role produces. Items that are not strings are
  // skipped, and a list left empty means no filter.
  std::vector<std::string> roles;
  if (args.is_object()) {
    if (auto it = args.find("roles"); it != args.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) roles.push_back(base::lower_text(item.get<std::string>()));
      }
    }
  }
  // The filter decides which elements are returned, not where the walk goes: children of a
  // rejected element are still visited. max_elements likewise limits the elements visited, so a
  // narrow role list can return far fewer than 400 and still be truncated.
  auto walk = ui_tree_walk(
      context, context.window, 0, depth, max_elements, [&](const UiElementView& e) { return ui_role_filter(roles, e); },
      roles.empty() ? WalkReads::names : WalkReads::names_and_roles);
  Json elements = Json::array();
  std::size_t named = 0;
  for (auto& entry : walk.entries) {
    // The name has to be read before the next line moves the node away.
    if (!entry.node.value("name", std::string()).empty()) ++named;
    elements.push_back(std::move(entry.node));
  }
  Json out{{"window_id", window_id},
           {"count", elements.size()},
           {"named", named},
           {"truncated", walk.truncated},
           {"coordinates", kCoordinates}};
  // Moved in after the object above has taken elements.size(); moving it earlier would make the
  // count wrong.
  out["elements"] = std::move(elements);
  if (named == 0) {
    out["note"] = "В дереве нет именованных элементов: программа без доступности — читай окно через look_at_screen";
  }
  return out;
}

Answer ui_find(const UiContext& context, const Json& args, std::uint32_t window_id) {
  UiFindCriteria criteria;
  // ui_find_matches lower-cases the element's name but not the criterion, so name and role are
  // lowered here. automation_id keeps its case because it is compared exactly.
  if (auto name = trimmed_arg(args, "name")) criteria.name = base::lower_text(*name);
  if (auto role = trimmed_arg(args, "role")) criteria.role = base::lower_text(*role);
  criteria.automation_id = trimmed_arg(args, "automation_id");
  if (!criteria.name && !criteria.role && !criteria.automation_id) {
    return std::unexpected(std::string("Задай хотя бы одно из name, role, automation_id"));
  }
  const auto limit = bounded(non_negative_integer(args, "limit"), 20, 1, 200);
  // Nodes are built only for the matches that are returned.
  std::size_t found = 0;
  // The walk goes 14 levels deep and visits at most 3000 elements. Reaching the depth limit does
  // not set truncated; running out of elements does.
  auto walk = ui_tree_walk(
      context, context.window, 0, 14, 3000,
      [&](const UiElementView& e) {
        if (!ui_find_matches(criteria, e)) return false;
        // Matches past the limit are counted but not accepted, so the walk goes on to learn how
        // many there are. With limit 20 and 35 matches, 20 nodes come back, found is 35 and
        // truncated is true.
        return ++found <= limit;
      },
      criteria.role ? WalkReads::names_and_roles : WalkReads::names);
  Json elements = Json::array();
  for (auto& entry : walk.entries) elements.push_back(std::move(entry.node));
  return Json{{"window_id", window_id},
              {"elements", std::move(elements)},
              {"found", found},
              {"truncated", found > limit || walk.truncated}};
}

// The element after an action, read again.
Json fresh_node(const UiContext& context, const UiWalkEntry& entry) {
  // One pair in gives one entry out, so front() exists. The old depth is passed along because a
  // single element read on its own cannot tell how deep it lies.
  auto again = build_entries(context, {{entry.element, entry.depth}});
  return std::move(again.front().node);
}

// Checks run from cheap to costly: the id argument, the lookup in the tree, the enabled flag, then
// the action itself. The element is read again after the action, so the answer shows its state at
// that moment, which may precede a slower reaction of the program.
Answer ui_click(const Services& services, const UiContext& context, const Json& args, std::uint32_t window_id) {
  auto id = trimmed_arg(args, "element_id");
  if (!id) return std::unexpected(std::string(kNeedElementId));
  const std::string action = optional_string(args, "action").value_or("invoke");
  auto entry = find_ui_element(context, *id);
  if (!entry) return std::unexpected(entry.error());
  // An element whose states could not be read has enabled set to true in its node, so it is not
  // refused here.
  if (!entry->node.value("enabled", true)) {
    return std::unexpected("Элемент «" + entry->node.value("name", std::string()) +
                           "» недоступен (disabled): нажать нельзя, пока программа его не включит");
  }
  auto done = ui_element_action(services, context, *entry, action);
  if (!done) return std::unexpected(done.error());
  return Json{
      {"window_id", window_id},
      {"action", *done},
      {"element", fresh_node(context, *entry)},
      {"note", "Перечитай окно (ui_tree) и убедись, что состояние изменилось, прежде чем считать нажатие удачным"}};
}

Answer ui_set_value(const UiContext& context, const Json& args, std::uint32_t window_id) {
  auto id = trimmed_arg(args, "element_id");
  if (!id) return std::unexpected(std::string(kNeedElementId));
  // Read without trimmed_arg, so spaces at the ends of the text are not cut here, unlike those
  // around element_id.
  auto value = optional_string(args, "value");
  if (!value) return std::unexpected(base::bad_arguments("Нужен value — текст, который нужно поставить в поле"));
  auto entry = find_ui_element(context, *id);
  if (!entry) return std::unexpected(entry.error());
  if (auto set = set_ui_element_value(context, *entry, *value); !set) return std::unexpected(set.error());
  return Json{{"window_id", window_id},
              {"action", "set_value"},
              {"element", fresh_node(context, *entry)},
              {"note",
               "Значение поставлено напрямую; некоторые программы проверяют ввод только по Enter или Tab — "
               "перечитай поле и при нужде нажми keyboard_press"}};
}

// Without element_id the window's own element is read, at depth 0. The text comes from the first
// source that read_ui_element_text finds, and source names it.
Answer ui_read_text(const UiContext& context, const Json& args, std::uint32_t window_id) {
  const auto max_chars =
      static_cast<std::int32_t>(bounded(non_negative_integer(args, "max_chars"), 20000, 200, 200000));
  UiWalkEntry element;
  if (auto id = trimmed_arg(args, "element_id")) {
    auto found = find_ui_element(context, *id);
    if (!found) return std::unexpected(found.error());
    element = std::move(*found);
  } else {
    element = std::move(build_entries(context, {{context.window, 0}}).front());
  }
  auto text = read_ui_element_text(context, element, max_chars);
  if (!text) {
    return std::unexpected(std::string(
        "В элементе нет текста, доступного через UI Automation: посмотри дерево (ui_tree) или прочитай окно зрением "
        "(look_at_screen)"));
  }
  // The limit is counted in decoded characters, not bytes, so the cut cannot split a multi-byte
  // character. The reader may hand back more than max_chars, and that surplus is how truncation is
  // noticed: with a limit of 200, 201 characters are cut to 200 and flagged.
  auto chars = base::utf8_decode(text->text);
  const bool truncated = chars.size() > static_cast<std::size_t>(max_chars);
  if (truncated) chars.resize(static_cast<std::size_t>(max_chars));
  return Json{{"window_id", window_id},
              {"text", base::utf8_encode(chars)},
              {"chars", chars.size()},
              {"truncated", truncated},
              {"source", text->source},
              {"element", Json{{"element_id", element.node["element_id"]},
                               {"role", element.node["role"]},
                               {"name", element.node["name"]}}}};
}

// Sum of the differences in position and size, used to rank candidate frames. For (0, 0, 800, 600)
// and (10, 20, 800, 580) it is 10 + 20 + 0 + 20 = 50. Each first operand is widened to 64 bits so
// that extreme coordinates do not overflow the subtraction.
std::int64_t distance(const platform::AccessibleExtents& a, const platform::AccessibleExtents& b) {
  return std::llabs(static_cast<std::int64_t>(a.x) - b.x) + std::llabs(static_cast<std::int64_t>(a.y) - b.y) +
         std::llabs(static_cast<std::int64_t>(a.width) - b.width) +
         std::llabs(static_cast<std::int64_t>(a.height) - b.height);
}

// A toolkit that reports its window at the screen's corner while the window is elsewhere (GTK4 on
// X11 knows no window positions) reports every position inside the window: they are moved by where
// the window's inside lies, which is the window's drawing less any border around the toolkit's
// window element.
void place_window_inside(AccessibilityBus& bus, const platform::WindowFrame& content, UiContext& context) {
  auto frame = bus.facts(std::span(&context.window, 1), fact::extents).front().extents;
  // The shift applies just when the toolkit claims the exact corner and the window's content is
  // not there. Otherwise the origin stays as it was and positions are taken as screen positions.
  if (!frame || frame->x != 0 || frame->y != 0 || (content.x == 0 && content.y == 0)) return;
  // The spare size is taken to be split evenly between both sides. Content 852 wide around an
  // element 800 wide leaves 52, so the border is 26; with content.x at 100, origin_x becomes 126.
  // An element as large as the content, or larger, gives no border.
  const auto border = [](std::uint32_t outer, std::int32_t inner) {
    const std::int64_t spare = static_cast<std::int64_t>(outer) - inner;
    return spare > 0 ? static_cast<std::int32_t>(spare / 2) : 0;
  };
  context.origin_x = content.x + border(content.width, frame->width);
  context.origin_y = content.y + border(content.height, frame->height);
}

}  // namespace

bool is_ui_automation_tool_name(std::string_view name) {
  return std::ranges::find(kTools, name) != kTools.end();
}

std::span<const std::string_view> ui_automation_tool_names() {
  // The span points at a constant with static storage, so callers may keep it.
  return kTools;
}

std::expected<AccessibleRef, base::Failure> window_element(AccessibilityBus& bus, const WindowFacts& window) {
  auto applications = bus.applications();
  if (!applications) return std::unexpected(applications.error());
  std::vector<AccessibleRef> roots;
  for (const auto& app : *applications) {
    // A pid of 0 means the process is unknown and must not match applications that also report 0.
    // Several applications may share one pid, and the windows of each are considered.
    if (window.pid != 0 && app.pid == window.pid) roots.push_back(app.root);
  }
  if (roots.empty()) {
    return std::unexpected(std::string("программа окна не зарегистрирована на шине доступности (AT-SPI)"));
  }
  std::vector<AccessibleRef> frames;
  for (auto& children : bus.children(roots)) {
    if (children) frames.insert(frames.end(), children->begin(), children->end());
  }
  if (frames.empty()) return std::unexpected(std::string("у программы нет окон в дереве доступности"));
  // The facts are indexed like frames, and the loops below rely on the two staying in step.
  auto facts = bus.facts(frames, fact::name | fact::extents);
  // The frame of the same title; among several (or none), the one closest in position and size.
  std::vector<std::size_t> titled;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The title is tested for presence first because two absent optionals compare equal, which
    // would make an untitled window match each nameless frame.
    if (window.title && facts[i].name == window.title) titled.push_back(i);
  }
  if (titled.size() == 1) return frames[titled.front()];
  std::vector<std::size_t> pool = titled;
  if (pool.empty()) {
    for (std::size_t i = 0; i < frames.size(); ++i) pool.push_back(i);
  }
  // Starting from the first candidate guarantees a result even when no frame reports its extents.
  // The strict comparison below keeps the earlier frame on a tie.
  std::size_t best = pool.front();
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto i : pool) {
    if (!facts[i].extents) continue;
    const auto d = distance(*facts[i].extents, window.frame);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return frames[best];
}

// The names tested here have to agree with kTools: a name added there without a branch here ends
// in the unknown-tool failure.
Answer ui_automation_dispatch(const Services& services, std::string_view name, const Json& args,
                              const UiContext& context, std::uint32_t window_id) {
  if (name == "ui_tree") return ui_tree(context, args, window_id);
  if (name == "ui_find") return ui_find(context, args, window_id);
  if (name == "ui_click") return ui_click(services, context, args, window_id);
  if (name == "ui_set_value") return ui_set_value(context, args, window_id);
  if (name == "ui_read_text") return ui_read_text(context, args, window_id);
  return std::unexpected("Неизвестный инструмент UI Automation: " + std::string(name));
}

std::expected<Json, base::Failure> ui_automation_tool(const Services& services, std::string_view name,
                                                      const Json& args) {
  auto trace = tools::trace_call_begin("ui_automation " + std::string(name));
  // This answer stands if no accessibility service is connected. Otherwise the callback overwrites
  // it through the captured reference, since the callback itself returns nothing.
  Answer answer = std::unexpected(std::string("UI Automation недоступна: служба доступности не подключена"));
  if (services.accessibility != nullptr) {
    auto ran = services.accessibility->run([&](AccessibilityBus& bus) {
      const double scale = dpi_scale(services);
      auto id = non_negative_integer(args, "window_id");
      if (!id) {
        answer = std::unexpected(base::bad_arguments("Нужен window_id окна из list_windows"));
        return;
      }
      auto window_id = static_cast<std::uint32_t>(*id);
      std::optional<std::string> note;
      auto handle = hwnd_for_id(services, window_id);
      if (!handle) {
        // An id that no longer leads to a window may have a successor. The new id then replaces
        // the old one for the rest of the call, and the note is kept so that the caller learns of
        // the change.
        if (auto again = try_resolve_window_id(services, window_id)) {
          window_id = again->window_id;
          note = again->note;
          handle = hwnd_for_id(services, window_id);
        }
      }
      auto described = handle ? describe_handle(services, *handle) : std::nullopt;
      if (!described) {
        answer = std::unexpected(base::not_found(std::string(kWindowGone)));
        return;
      }
      // Windows are matched by process, title and outer bounds, here put into the same extents
      // type that the bus reports so that distance can compare them.
      const WindowFacts facts{described->process_id, described->title,
                              platform::AccessibleExtents{described->bounds.x, described->bounds.y,
                                                          static_cast<std::int32_t>(described->bounds.width),
                                                          static_cast<std::int32_t>(described->bounds.height)}};
      auto root = window_element(bus, facts);
      if (!root) {
        answer = std::unexpected("Окно не отдаёт дерево доступности: " + root.error());
        return;
      }
      UiContext context{bus, scale, *root};
      if (described->content) place_window_inside(bus, *described->content, context);
      answer = ui_automation_dispatch(services, name, args, context, window_id);
      // A failed answer is passed on without the note. On success the note goes in front of the
      // tool's own one, such as the advice ui_click adds, so neither is lost.
      if (answer && note) {
        (*answer)["window_id"] = window_id;
        if (auto old = answer->find("note"); old != answer->end() && old->is_string()) {
          (*answer)["note"] = *note + ". " + old->get<std::string>();
        } else {
          (*answer)["note"] = *note;
        }
      }
    });
    // A failure to run the callback replaces whatever answer was set before.
    if (!ran) answer = std::unexpected("UI Automation недоступна: " + ran.error());
  }
  // The early returns above leave the callback, not this function, so they too reach the end of
  // the trace.
  tools::trace_call_end(trace);
  return answer;
}

}  // namespace nivora::computer
