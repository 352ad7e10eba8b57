// Element actions through the patterns an element offers; the mouse only when the pattern is missing.
#include "src/computer/ui_actions.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "src/computer/geometry.hpp"
#include "src/computer/input.hpp"

namespace nivora::computer {

using Json = nlohmann::json;
namespace fact = platform::fact;

namespace {

std::string node_name(const UiWalkEntry& entry) {
  return entry.node.value("name", std::string());
}

std::expected<std::string, base::Failure> by_action(const UiContext& context, const UiWalkEntry& entry,
                                                    std::int32_t index, std::string_view done, std::string_view word) {
  if (auto ran = context.bus.do_action(entry.element, index); !ran) {
    return std::unexpected(std::string(word) + " отказал: " + ran.error());
  }
  return std::string(done);
}

bool has_interface_named(const AccessibleFacts& facts, std::string_view name) {
  return facts.interfaces && std::ranges::find(*facts.interfaces, name) != facts.interfaces->end();
}

// The combo box an item of its popup belongs to (the item sits in the combo's list or menu).
std::optional<AccessibleRef> combo_of(const UiContext& context, const UiWalkEntry& entry) {
  std::optional<AccessibleRef> current = entry.facts.parent;
  for (int level = 0; level < 2 && current; ++level) {
    auto up = context.bus.facts(std::span(&*current, 1), fact::role | fact::parent);
    if (up.front().role == "combo box") return current;
    current = up.front().parent;
  }
  return std::nullopt;
}

// Whether the selection took: the combo box shows the item, or the item says it is selected (a
// radio button: checked). Programs may act on a request a moment later: asked a few times.
bool selection_took(const Services& services, const UiContext& context, const UiWalkEntry& entry,
                    const std::optional<AccessibleRef>& combo) {
  const bool radio = entry.facts.role == "radio button" || entry.facts.role == "radio menu item";
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) services.wait(std::chrono::milliseconds(30));
    if (combo) {
      auto chosen = context.bus.selected_child(*combo);
      if (chosen && *chosen && **chosen == entry.element) return true;
      continue;
    }
    auto now = context.bus.facts(std::span(&entry.element, 1), fact::states).front();
    if (now.states && platform::has_state(*now.states, radio ? platform::AccessibleState::checked
                                                             : platform::AccessibleState::selected)) {
      return true;
    }
  }
  return false;
}

// The SelectionItem pattern. A combo box's item is chosen through the combo's own selection (the
// selection of its popup menu only highlights the item); any other item through its parent's
// selection, else its own action, else a click on it. A way counts only when the program shows the
// item selected afterwards; when none does, the selection failed.
std::expected<std::string, base::Failure> select(const Services& services, const UiContext& context,
                                                 const UiWalkEntry& entry) {
  const auto& facts = entry.facts;
  const auto combo = combo_of(context, entry);
  std::string problem;
  auto tried = [&](std::expected<void, base::Failure> done) {
    if (!done) {
      if (problem.empty()) problem = done.error();
      return false;
    }
    return selection_took(services, context, entry, combo);
  };
  const bool placed = facts.index_in_parent && *facts.index_in_parent >= 0;
  if (combo && placed && tried(context.bus.select_child(*combo, *facts.index_in_parent))) return std::string("select");
  if (!combo && facts.parent && placed) {
    // The selection belongs to the parent, or (a cell inside a row's cell, as in GTK's file lists)
    // to the parent's parent, which selects the parent.
    auto parent =
        context.bus.facts(std::span(&*facts.parent, 1), fact::interfaces | fact::parent | fact::index_in_parent)
            .front();
    if (has_interface_named(parent, "Selection")) {
      if (tried(context.bus.select_child(*facts.parent, *facts.index_in_parent))) return std::string("select");
    } else if (parent.parent && parent.index_in_parent && *parent.index_in_parent >= 0) {
      auto grandparent = context.bus.facts(std::span(&*parent.parent, 1), fact::interfaces).front();
      if (has_interface_named(grandparent, "Selection") &&
          tried(context.bus.select_child(*parent.parent, *parent.index_in_parent))) {
        return std::string("select");
      }
    }
  }
  // Only an action that means choosing: "activate" opens what a list holds (a file dialog's file is
  // opened and the dialog closes), "edit" and "expand" do other things.
  if (facts.actions && has_interface_named(facts, "Action")) {
    for (std::size_t i = 0; i < facts.actions->size(); ++i) {
      const std::string action = base::ascii_lower((*facts.actions)[i].name);
      if (action != "select" && action != "click" && action != "press" && action != "toggle") continue;
      if (tried(context.bus.do_action(entry.element, static_cast<std::int32_t>(i)))) return std::string("select");
      break;
    }
  }
  if (!combo && entry.node.contains("click_x")) {
    auto clicked = ui_click_at_point(services, entry.node);
    if (clicked && selection_took(services, context, entry, combo)) return std::string("select");
  }
  const std::string name = node_name(entry);
  return std::unexpected("Select отказал: программа не выбрала «" + name + "»" +
                         (problem.empty() ? std::string() : " (" + problem + ")") +
                         " — выбор не состоялся; открой список (action expand) и нажми пункт мышью");
}

// Expand and collapse act only when the element is in the other state.
std::expected<std::string, base::Failure> expand_or_collapse(const UiContext& context, const UiWalkEntry& entry,
                                                             const Patterns& patterns, bool expand) {
  const std::string_view word = expand ? "expand" : "collapse";
  const auto expanded = entry.node.find("expanded");
  if (expanded != entry.node.end() && expanded->is_boolean() && expanded->get<bool>() == expand)
    return std::string(word);
  return by_action(context, entry, expand ? patterns.expand_action : patterns.collapse_action, word, word);
}

}  // namespace

std::expected<std::string, base::Failure> ui_click_at_point(const Services& services, const Json& node) {
  const auto x = node.find("click_x");
  const auto y = node.find("click_y");
  constexpr std::string_view kNotOnScreen =
      "У элемента нет координат на экране (скрыт или свёрнут): нажать мышью нельзя";
  if (x == node.end() || y == node.end() || !x->is_number() || !y->is_number()) {
    return std::unexpected(std::string(kNotOnScreen));
  }
  const double px = x->get<double>();
  const double py = y->get<double>();
  // An element whose centre lies on no monitor (scrolled or moved off the screen) is not there to click.
  const double scale = dpi_scale(services);
  if (services.screen != nullptr &&
      !pixel_on_a_monitor(services.screen->monitors(), to_pixels(px, scale), to_pixels(py, scale))) {
    return std::unexpected(std::string(kNotOnScreen));
  }
  if (auto clicked = click_at(services, px, py, MouseButton::left, 1); !clicked)
    return std::unexpected(clicked.error());
  return "click (" + std::to_string(static_cast<long long>(std::round(px))) + ", " +
         std::to_string(static_cast<long long>(std::round(py))) + ")";
}

std::expected<std::string, base::Failure> ui_element_action(const Services& services, const UiContext& context,
                                                            const UiWalkEntry& entry, std::string_view action) {
  const Patterns p = patterns_of(entry.facts);
  if (action == "invoke") {
    if (p.invoke) return by_action(context, entry, p.invoke_action, "invoke", "Invoke");
    if (p.toggle) return by_action(context, entry, p.toggle_action, "toggle", "Toggle");
    if (p.selection_item) return select(services, context, entry);
    return ui_click_at_point(services, entry.node);
  }
  if (action == "toggle") {
    if (p.toggle) return by_action(context, entry, p.toggle_action, "toggle", "Toggle");
    return ui_click_at_point(services, entry.node);
  }
  if (action == "select") {
    if (p.selection_item) return select(services, context, entry);
    return ui_click_at_point(services, entry.node);
  }
  if (action == "expand" || action == "collapse") {
    if (p.expand_collapse) return expand_or_collapse(context, entry, p, action == "expand");
    return ui_click_at_point(services, entry.node);
  }
  if (action == "focus") {
    if (auto focused = context.bus.grab_focus(entry.element); !focused) {
      return std::unexpected("SetFocus отказал: " + focused.error());
    }
    return std::string("focus");
  }
  if (action == "click") return ui_click_at_point(services, entry.node);
  return std::unexpected("Действие «" + std::string(action) +
                         "» неизвестно: invoke, toggle, select, expand, collapse, focus, click");
}

std::expected<void, base::Failure> set_ui_element_value(const UiContext& context, const UiWalkEntry& entry,
                                                        std::string_view value) {
  const std::string name = node_name(entry);
  if (!entry.node.value("enabled", true)) {
    return std::unexpected("Поле «" + name +
                           "» недоступно (disabled): значение поставить нельзя, пока программа его не включит");
  }
  const Patterns p = patterns_of(entry.facts);
  if (!p.value) {
    return std::unexpected("Элемент «" + name +
                           "» не принимает значение напрямую (нет ValuePattern): нажми его ui_click с action focus и "
                           "введи текст keyboard_type");
  }
  if (entry.facts.states) {
    const bool read_only = p.editable_text
                               ? !platform::has_state(*entry.facts.states, platform::AccessibleState::editable)
                               : platform::has_state(*entry.facts.states, platform::AccessibleState::read_only);
    if (read_only)
      return std::unexpected(base::refused("Поле «" + name + "» только для чтения: значение поставить нельзя"));
  }
  if (p.editable_text) {
    if (auto set = context.bus.set_text(entry.element, value); !set)
      return std::unexpected("SetValue отказал: " + set.error());
    return {};
  }
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) {
    return std::unexpected("SetValue отказал: это поле принимает только число, а пришло «" + std::string(value) + "»");
  }
  if (auto set = context.bus.set_number(entry.element, number); !set)
    return std::unexpected("SetValue отказал: " + set.error());
  return {};
}

}  // namespace nivora::computer
