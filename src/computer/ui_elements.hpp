// The accessible elements of a window as the UI tools show them: roles, element ids, control
// patterns, element nodes, the bounded walk, the lookup by element id and the text of an element.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "src/platform/accessibility.hpp"

namespace nivora::computer {

using platform::AccessibilityBus;
using platform::AccessibleFacts;
using platform::AccessibleRef;

// One call's view of the tree.
struct UiContext {
  AccessibilityBus& bus;
  double scale = 1.0;
  AccessibleRef window;  // the window's element: depth 0
  // Added to every position the toolkit reports, in pixels: where its window's inside begins on the
  // screen when the toolkit reports positions inside the window (GTK4), else zero.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
};

// The role name of the role table for an AT-SPI role name; "unknown" for any other.
[[nodiscard]] std::string ui_role(std::string_view atspi_role);

// An element id from the object path ("/org/a11y/atspi/accessible/42" gives "42"); path parts that are
// not numbers, and a program other than the window's, become negative numbers.
[[nodiscard]] std::string element_id_for(const AccessibleRef& element, std::string_view window_bus);
// The object path an element id names directly, when it has only non-negative parts.
[[nodiscard]] std::optional<std::string> path_for_element_id(std::string_view id);

// The control patterns an element offers, from its role, states, interfaces and actions.
struct Patterns {
  bool invoke = false;
  bool toggle = false;
  bool selection_item = false;
  bool expand_collapse = false;
  bool value = false;
  bool text = false;
  std::int32_t invoke_action = -1;  // the action index that invokes, toggles, expands, collapses
  std::int32_t toggle_action = -1;
  std::int32_t expand_action = -1;
  std::int32_t collapse_action = -1;
  bool editable_text = false;  // the value is set as text (else as a number)
};
[[nodiscard]] Patterns patterns_of(const AccessibleFacts& facts);

// What the node of an element is built from: name, role, states, interfaces, id, attributes,
// extents, actions, value and where it sits in its parent.
inline constexpr unsigned kNodeFacts = platform::fact::name | platform::fact::role | platform::fact::states |
                                       platform::fact::interfaces | platform::fact::accessible_id |
                                       platform::fact::attributes | platform::fact::extents | platform::fact::actions |
                                       platform::fact::value | platform::fact::index_in_parent | platform::fact::parent;

struct UiWalkEntry {
  nlohmann::json node;
  AccessibleRef element;
  std::int32_t depth = 0;
  AccessibleFacts facts;  // what the node was built from
};

// A node from the facts; `expanded_by_children` answers for elements that open a popup (combo boxes,
// menus) and carry no expanded state of their own.
[[nodiscard]] nlohmann::json ui_element_node(const AccessibleRef& element, const AccessibleFacts& facts,
                                             std::int32_t depth, double scale, std::string_view window_bus,
                                             std::optional<bool> expanded_by_children);
// Reads the facts of the elements and builds their nodes (one batch); `names` (by bus and path)
// names the elements that have none of their own.
[[nodiscard]] std::vector<UiWalkEntry> build_entries(
    const UiContext& context, const std::vector<std::pair<AccessibleRef, std::int32_t>>& elements,
    const std::map<std::string, std::string>& names = {});

// What a walk's predicate sees of an element.
struct UiElementView {
  const std::string& element_id;
  const std::string& role;
  const std::string& name;
  const std::string& automation_id;
};
using UiPredicate = std::function<bool(const UiElementView&)>;

struct UiWalk {
  std::vector<UiWalkEntry> entries;  // with built nodes, in walk order
  bool truncated = false;
};
// What the predicate of a walk looks at: each read costs a request per visited element, so the role
// is read only for predicates that test it (the view's role is empty otherwise).
enum class WalkReads { names, names_and_roles };
// Pre-order from `start` at `start_depth`: every visited element counts against `element_limit`,
// children below `depth_limit` are not visited.
[[nodiscard]] UiWalk ui_tree_walk(const UiContext& context, const AccessibleRef& start, std::int32_t start_depth,
                                  std::int32_t depth_limit, std::size_t element_limit, const UiPredicate& predicate,
                                  WalkReads reads = WalkReads::names_and_roles);

struct UiFindCriteria {
  std::optional<std::string> name;  // trimmed, lower-cased
  std::optional<std::string> role;  // trimmed, lower-cased
  std::optional<std::string> automation_id;
};
[[nodiscard]] bool ui_find_matches(const UiFindCriteria& criteria, const UiElementView& element);
[[nodiscard]] bool ui_role_filter(const std::vector<std::string>& roles, const UiElementView& element);

inline constexpr std::string_view kElementNotFound =
    "Элемент не найден: окно перерисовалось — вызови ui_tree заново и возьми свежий element_id";
[[nodiscard]] std::expected<UiWalkEntry, base::Failure> find_ui_element(const UiContext& context, std::string_view id);

struct ElementText {
  std::string text;
  std::string source;  // "text_pattern", "value" or "names"
};
[[nodiscard]] std::optional<ElementText> read_ui_element_text(const UiContext& context, const UiWalkEntry& element,
                                                              std::int32_t max_chars);

}  // namespace nivora::computer
