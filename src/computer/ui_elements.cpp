// Element nodes, the walk, the lookup and the text of an element over the accessibility bus.
#include "src/computer/ui_elements.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::computer {

using Json = nlohmann::json;
using platform::AccessibleState;
using platform::has_state;
namespace fact = platform::fact;

namespace {

// Objects of the accessibility bus are turned into JSON nodes here, and the same code walks a
// window's tree, finds an element by its id and gathers its text. A walk has two stages:
// Walker::visit reads a few facts per object and collects those the predicate accepts, then
// build_entries reads the full facts for that smaller set and ui_element_node renders them. Lookup
// climbs from the object to the window when the id can be turned back into a path, and otherwise
// walks. Both count depth with adds_a_level, so a change there affects both. Bus replies are used
// by index, parallel to the objects asked for.
constexpr std::string_view kPathPrefix = "/org/a11y/atspi/accessible/";

// 32-bit FNV-1a, relying on unsigned wraparound. The cast stops bytes above 127 from being
// sign-extended. The result becomes part of element ids, so changing it breaks ids that callers
// still hold.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

bool all_digits(std::string_view text) {
  // Empty text is not a number, which lets path_for_element_id reject ids with an empty part.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A part that is not a number becomes a negative number, which no object path can hold.
std::string hashed_part(std::string_view text) {
  // The mask keeps 31 bits and the added 1 rules out zero, so the number after the minus runs from
  // 1 to 2147483648.
  return "-" + std::to_string((fnv1a(text) & 0x7fffffffu) + 1u);
}

bool has_interface(const AccessibleFacts& facts, std::string_view name) {
  return facts.interfaces && std::ranges::find(*facts.interfaces, name) != facts.interfaces->end();
}

// The first action whose name is one of `names` (compared without case), else the first action.
std::int32_t pick_action(const AccessibleFacts& facts, std::initializer_list<std::string_view> names) {
  // Returns an index into facts.actions, or -1 when there is nothing to call. The order of `names`
  // outranks the order of the actions: for actions press, click and names click, press the result
  // is 1. Names must be passed in lower case, because just the action's side is lowered.
  if (!facts.actions || facts.actions->empty() || !has_interface(facts, "Action")) return -1;
  for (const auto wanted : names) {
    for (std::size_t i = 0; i < facts.actions->size(); ++i) {
      if (base::ascii_lower((*facts.actions)[i].name) == wanted) return static_cast<std::int32_t>(i);
    }
  }
  return 0;
}

bool state(const AccessibleFacts& facts, AccessibleState which) {
  return facts.states && has_state(*facts.states, which);
}

// Roles that open a popup and say "expanded" only through the popup's own visibility.
bool expands_by_children(const AccessibleFacts& facts) {
  if (state(facts, AccessibleState::expandable)) return false;
  const std::string role = facts.role.value_or("");
  return role == "combo box" || role == "menu";
}

}  // namespace

// Lookup is exact and a role outside the table gives "unknown". Mind the two meanings of "text":
// the toolkit role "text" is an input and becomes "edit", while "label" and its kin become "text".
// Filters and searches compare against the result, not the toolkit's role.
std::string ui_role(std::string_view atspi_role) {
  static const std::map<std::string_view, std::string_view> roles{
      {"push button", "button"},
      {"toggle button", "button"},
      {"switch", "button"},
      {"calendar", "calendar"},
      {"date editor", "calendar"},
      {"check box", "checkbox"},
      {"combo box", "combobox"},
      {"autocomplete", "combobox"},
      {"text", "edit"},
      {"entry", "edit"},
      {"password text", "edit"},
      {"editbar", "edit"},
      {"link", "hyperlink"},
      {"image", "image"},
      {"icon", "image"},
      {"image map", "image"},
      {"chart", "image"},
      {"list item", "listitem"},
      {"description term", "listitem"},
      {"list", "list"},
      {"list box", "list"},
      {"description list", "list"},
      {"menu", "menu"},
      {"menu bar", "menubar"},
      {"menu item", "menuitem"},
      {"check menu item", "menuitem"},
      {"radio menu item", "menuitem"},
      {"tearoff menu item", "menuitem"},
      {"progress bar", "progressbar"},
      {"level bar", "progressbar"},
      {"radio button", "radiobutton"},
      {"scroll bar", "scrollbar"},
      {"slider", "slider"},
      {"rating", "slider"},
      {"spin button", "spinner"},
      {"status bar", "statusbar"},
      {"info bar", "statusbar"},
      {"page tab list", "tab"},
      {"page tab", "tabitem"},
      {"label", "text"},
      {"static", "text"},
      {"caption", "text"},
      {"heading", "text"},
      {"paragraph", "text"},
      {"accelerator label", "text"},
      {"tool bar", "toolbar"},
      {"tool tip", "tooltip"},
      {"tree", "tree"},
      {"tree table", "tree"},
      {"tree item", "treeitem"},
      {"canvas", "custom"},
      {"drawing area", "custom"},
      {"embedded", "custom"},
      {"extended", "custom"},
      {"grouping", "group"},
      {"section", "group"},
      {"form", "group"},
      {"block quote", "group"},
      {"landmark", "group"},
      {"article", "group"},
      {"table cell", "dataitem"},
      {"table row", "dataitem"},
      {"document frame", "document"},
      {"document web", "document"},
      {"document text", "document"},
      {"document spreadsheet", "document"},
      {"document presentation", "document"},
      {"document email", "document"},
      {"terminal", "document"},
      {"push button menu", "splitbutton"},
      {"frame", "window"},
      {"window", "window"},
      {"dialog", "window"},
      {"alert", "window"},
      {"file chooser", "window"},
      {"font chooser", "window"},
      {"color chooser", "window"},
      {"internal frame", "window"},
      {"filler", "pane"},
      {"panel", "pane"},
      {"scroll pane", "pane"},
      {"viewport", "pane"},
      {"split pane", "pane"},
      {"layered pane", "pane"},
      {"root pane", "pane"},
      {"glass pane", "pane"},
      {"option pane", "pane"},
      {"desktop frame", "pane"},
      {"header", "header"},
      {"footer", "header"},
      {"table column header", "headeritem"},
      {"table row header", "headeritem"},
      {"column header", "headeritem"},
      {"row header", "headeritem"},
      {"table", "table"},
      {"title bar", "titlebar"},
      {"separator", "separator"},
  };
  auto it = roles.find(atspi_role);
  return std::string(it == roles.end() ? std::string_view("unknown") : it->second);
}

// Builds a short id from the object path: the common prefix is dropped and slashes become dots, so
// /org/a11y/atspi/accessible/12/7 gives "12.7". Parts that are not plain digits are hashed, and an
// object on another bus than the window gets its hashed bus name in front.
std::string element_id_for(const AccessibleRef& element, std::string_view window_bus) {
  std::string_view tail = element.path;
  if (tail.starts_with(kPathPrefix)) {
    tail.remove_prefix(kPathPrefix.size());
  } else {
    while (tail.starts_with('/')) tail.remove_prefix(1);
  }
  std::string id;
  if (element.bus != window_bus) id = hashed_part(element.bus);
  std::size_t start = 0;
  // The comparison includes the end, so an empty tail still yields one part, which is hashed. The
  // id is therefore not empty.
  while (start <= tail.size()) {
    auto end = tail.find('/', start);
    if (end == std::string_view::npos) end = tail.size();
    const std::string_view part = tail.substr(start, end - start);
    if (!id.empty()) id += '.';
    id += all_digits(part) ? std::string(part) : hashed_part(part);
    start = end + 1;
  }
  return id;
}

// Reverses element_id_for for ids made of digits alone: "12.7" becomes the prefix plus 12/7. A
// hashed part cannot be reversed, so it gives nullopt and find_ui_element searches the tree
// instead.
std::optional<std::string> path_for_element_id(std::string_view id) {
  std::string path(kPathPrefix);
  std::size_t start = 0;
  bool first = true;
  while (start <= id.size()) {
    auto end = id.find('.', start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view part = id.substr(start, end - start);
    if (!all_digits(part)) return std::nullopt;
    if (!first) path += '/';
    path += part;
    first = false;
    start = end + 1;
  }
  return path;
}

// Derives what can be done with an element from its role, states, interfaces and actions. Toggle,
// selection and invoke exclude one another in that order, whereas expanding is judged separately
// and can accompany any of them.
Patterns patterns_of(const AccessibleFacts& facts) {
  static const std::set<std::string_view> toggle_roles{"check box", "toggle button", "check menu item", "switch"};
  static const std::set<std::string_view> radio_roles{"radio button", "radio menu item"};
  const std::string role = facts.role.value_or("");
  Patterns p;
  const bool radio = radio_roles.contains(role);
  // Because pick_action falls back to the first action, this is non-negative whenever the element
  // has the Action interface and at least one action, whatever its name.
  const std::int32_t any_action = pick_action(facts, {"click", "press", "activate", "jump", "open", "toggle"});
  p.toggle = any_action >= 0 && !radio && (toggle_roles.contains(role) || state(facts, AccessibleState::checkable));
  if (p.toggle) p.toggle_action = pick_action(facts, {"toggle", "click", "press", "activate"});
  // Selection needs no action. A selectable list item that also offers click is therefore a
  // selection item and not an invoke target.
  p.selection_item = !p.toggle && (state(facts, AccessibleState::selectable) || radio);
  p.invoke = any_action >= 0 && !p.toggle && !p.selection_item;
  if (p.invoke) p.invoke_action = any_action;
  // A menu whose child count is unknown is taken to have children; one known to be empty cannot be
  // expanded.
  p.expand_collapse = any_action >= 0 && (state(facts, AccessibleState::expandable) || role == "combo box" ||
                                          (role == "menu" && facts.child_count.value_or(1) > 0));
  if (p.expand_collapse) {
    // Some toolkits offer a single action for both directions, so "expand or contract" leads both
    // lists and the two indexes can be equal.
    p.expand_action = pick_action(facts, {"expand or contract", "expand", "open", "press", "click"});
    p.collapse_action = pick_action(facts, {"expand or contract", "collapse", "close", "press", "click"});
  }
  p.editable_text = has_interface(facts, "EditableText");
  p.value = p.editable_text || has_interface(facts, "Value");
  p.text = has_interface(facts, "Text");
  return p;
}

// Facts are optional, and a missing one either leaves its key out or gives a neutral value: an
// empty name, role "unknown", enabled true. Coordinates arrive in physical pixels and are divided
// by scale for the caller.
Json ui_element_node(const AccessibleRef& element, const AccessibleFacts& facts, std::int32_t depth, double scale,
                     std::string_view window_bus, std::optional<bool> expanded_by_children) {
  Json node = Json::object();
  node["element_id"] = element_id_for(element, window_bus);
  node["role"] = ui_role(facts.role.value_or(""));
  node["name"] = facts.name.value_or("");
  node["depth"] = depth;
  // GTK4 marks a usable widget sensitive and leaves enabled to GTK3 and Qt.
  node["enabled"] = !facts.states || state(facts, AccessibleState::enabled) || state(facts, AccessibleState::sensitive);
  if (facts.accessible_id && !facts.accessible_id->empty()) node["automation_id"] = *facts.accessible_id;
  if (facts.attributes) {
    if (auto it = facts.attributes->find("class"); it != facts.attributes->end() && !it->second.empty()) {
      node["class"] = it->second;
    }
  }
  if (facts.actions && !facts.actions->empty()) {
    std::string_view binding = facts.actions->front().key_binding;
    // Just the part before the first semicolon is kept. Without a semicolon find returns npos and
    // substr keeps the whole binding.
    binding = binding.substr(0, binding.find(';'));
    if (!binding.empty()) node["access_key"] = std::string(binding);
  }
  if (facts.states && !state(facts, AccessibleState::showing)) node["offscreen"] = true;
  // Toolkits report an object that has no place on the screen (not mapped, scrolled away) at the
  // smallest coordinate: it has no bounds and no point to click, like one without area.
  constexpr auto kNoPlace = std::numeric_limits<std::int32_t>::min();
  if (facts.extents && facts.extents->width > 0 && facts.extents->height > 0 && facts.extents->x != kNoPlace &&
      facts.extents->y != kNoPlace) {
    const auto& e = *facts.extents;
    node["bounds"] =
        Json{{"x", e.x / scale}, {"y", e.y / scale}, {"width", e.width / scale}, {"height", e.height / scale}};
    // The centre is the sum of both edges halved, then scaled and rounded to one decimal. For x
    // 100, width 51 and scale 1.25, right is 151, sum_x is 251, and 125.5 / 1.25 gives click_x
    // 100.4.
    const auto right = static_cast<std::int32_t>(static_cast<std::int64_t>(e.x) + e.width);
    const auto bottom = static_cast<std::int32_t>(static_cast<std::int64_t>(e.y) + e.height);
    const auto sum_x = static_cast<std::int32_t>(static_cast<std::int64_t>(e.x) + right);
    const auto sum_y = static_cast<std::int32_t>(static_cast<std::int64_t>(e.y) + bottom);
    node["click_x"] = std::round(sum_x * 0.5 / scale * 10.0) / 10.0;
    node["click_y"] = std::round(sum_y * 0.5 / scale * 10.0) / 10.0;
  }
  const Patterns p = patterns_of(facts);
  if (p.value) {
    if (facts.value && !facts.value->empty()) {
      auto chars = base::utf8_decode(*facts.value);
      // Long values are cut by characters, not bytes, and the ellipsis marks the cut. ui_read_text
      // is the way to longer text.
      if (chars.size() > 2000) {
        chars.resize(2000);
        node["value"] = base::utf8_encode(chars) + "…";
      } else {
        node["value"] = *facts.value;
      }
    }
    if (facts.states) {
      // The two kinds of value say "writable" in opposite ways: editable text needs the editable
      // state, while a numeric value is writable unless marked read-only.
      const bool read_only =
          p.editable_text ? !state(facts, AccessibleState::editable) : state(facts, AccessibleState::read_only);
      if (!read_only) node["editable"] = true;
    }
  }
  if (p.toggle && facts.states) node["checked"] = state(facts, AccessibleState::checked);
  if (p.selection_item && facts.states) {
    // Radio buttons report their choice through checked, other selectable items through selected.
    const bool radio = facts.role == "radio button" || facts.role == "radio menu item";
    node["selected"] = state(facts, radio ? AccessibleState::checked : AccessibleState::selected);
  }
  if (p.expand_collapse) {
    // What build_entries learned from the popup's children outranks the element's own state. With
    // neither known, the key is left out instead of claiming "collapsed".
    if (expanded_by_children) {
      node["expanded"] = *expanded_by_children;
    } else if (facts.states) {
      node["expanded"] = state(facts, AccessibleState::expanded);
    }
  }
  return node;
}

namespace {

// Toolkits that cannot know where their window is (GTK4) report positions inside the window: the
// window's own position is added, so every point is a point of the screen.
void place_on_screen(const UiContext& context, AccessibleFacts& facts) {
  constexpr auto kNoPlace = std::numeric_limits<std::int32_t>::min();
  if (!facts.extents || (context.origin_x == 0 && context.origin_y == 0)) return;
  auto& e = *facts.extents;
  // The marker for "no place" must stay unshifted, or ui_element_node would take it for a real
  // position. For the same reason the clamps below start at INT32_MIN + 1, so a shifted coordinate
  // cannot turn into the marker.
  if (e.x == kNoPlace || e.y == kNoPlace) return;
  e.x = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{e.x} + context.origin_x, INT32_MIN + 1, INT32_MAX));
  e.y = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{e.y} + context.origin_y, INT32_MIN + 1, INT32_MAX));
}

}  // namespace

// Facts for the whole list are requested in one batch instead of one request per element. Entries
// come back in the order of `elements`, one for each, even if an object answered nothing.
std::vector<UiWalkEntry> build_entries(const UiContext& context,
                                       const std::vector<std::pair<AccessibleRef, std::int32_t>>& elements,
                                       const std::map<std::string, std::string>& names) {
  std::vector<AccessibleRef> refs;
  for (const auto& [ref, depth] : elements) refs.push_back(ref);
  // child_count is added because patterns_of needs it to decide whether a menu can be expanded.
  auto facts = context.bus.facts(refs, kNodeFacts | fact::child_count);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    place_on_screen(context, facts[i]);
    // Facts are read afresh here, so the names the walk gave to unnamed fields have to be put
    // back. A name reported by the program itself is kept.
    if (facts[i].name.value_or("").empty()) {
      if (auto it = names.find(refs[i].bus + refs[i].path); it != names.end()) facts[i].name = it->second;
    }
  }
  // Combo boxes and menus are expanded when their popup shows.
  std::vector<std::size_t> popups;
  std::vector<AccessibleRef> popup_refs;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (expands_by_children(facts[i])) {
      popups.push_back(i);
      popup_refs.push_back(refs[i]);
    }
  }
  std::map<std::size_t, bool> expanded;
  if (!popup_refs.empty()) {
    auto children = context.bus.children(popup_refs);
    std::vector<AccessibleRef> all_children;
    // Children of all popups are queried together; owner[k] says which element child k belongs to.
    std::vector<std::size_t> owner;
    for (std::size_t k = 0; k < children.size(); ++k) {
      // Set before the children are checked, so a popup whose children cannot be read counts as
      // collapsed. One showing child is enough to make it expanded.
      expanded[popups[k]] = false;
      if (!children[k]) continue;
      for (auto& child : *children[k]) {
        all_children.push_back(child);
        owner.push_back(popups[k]);
      }
    }
    auto child_facts = context.bus.facts(all_children, fact::states);
    for (std::size_t k = 0; k < child_facts.size(); ++k) {
      if (state(child_facts[k], AccessibleState::showing)) expanded[owner[k]] = true;
    }
  }
  std::vector<UiWalkEntry> entries;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::optional<bool> by_children;
    if (auto it = expanded.find(i); it != expanded.end()) by_children = it->second;
    UiWalkEntry entry;
    // The node has to be built before facts[i] is moved into the entry below.
    entry.node = ui_element_node(refs[i], facts[i], elements[i].second, context.scale, context.window.bus, by_children);
    entry.element = refs[i];
    entry.depth = elements[i].second;
    entry.facts = std::move(facts[i]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The role is read even for a search by name alone, because adds_a_level and field_names depend on
// it.
constexpr unsigned kWalkFacts = fact::name | fact::accessible_id | fact::child_count | fact::role;

unsigned walk_facts(WalkReads) {
  return kWalkFacts;
}

// Containers that only lay out their children (GTK4 nests buttons in eight of them) add no level:
// depths count the levels a person sees, so the default depth reaches the controls of any toolkit.
bool adds_a_level(const AccessibleFacts& facts) {
  static const std::set<std::string_view> layout{"filler",       "panel",     "scroll pane",     "viewport",
                                                 "layered pane", "root pane", "glass pane",      "split pane",
                                                 "unknown",      "invalid",   "redundant object"};
  const std::string role = facts.role.value_or("");
  if (role == "filler" || role == "redundant object") return false;
  return !(layout.contains(role) && facts.name.value_or("").empty());
}

// Fields a label stands beside rather than inside.
bool is_field(const AccessibleFacts& facts) {
  // These are the toolkit's own role names, not the ones ui_role returns.
  static const std::set<std::string_view> fields{"text",   "entry",   "password text", "combo box",  "spin button",
                                                 "slider", "editbar", "autocomplete",  "date editor"};
  return facts.role && fields.contains(*facts.role);
}

bool is_label(const AccessibleFacts& facts) {
  // The demand for a non-empty name matters later: field_names dereferences the name of a chosen
  // label without checking it.
  return (facts.role == "label" || facts.role == "static") && !facts.name.value_or("").empty();
}

// Names for the unnamed fields among `kids`: the label the program links to the field, else the
// label just left of it on its row, else the one just above it (forms such as zenity's link none).
std::map<std::size_t, std::string> field_names(AccessibilityBus& bus, std::span<const AccessibleRef> kids,
                                               std::span<const AccessibleFacts> facts) {
  // Keys are indexes into `kids`. Fields that already have a name are left alone, and the function
  // returns before any bus request when there are none to name.
  std::map<std::size_t, std::string> names;
  std::vector<std::size_t> unnamed;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (is_field(facts[i]) && facts[i].name.value_or("").empty()) unnamed.push_back(i);
  }
  if (unnamed.empty()) return names;
  std::vector<AccessibleRef> refs;
  for (const auto i : unnamed) refs.push_back(kids[i]);
  auto relations = bus.facts(refs, fact::labelled_by);
  std::vector<AccessibleRef> labels;
  std::vector<std::size_t> owners;
  for (std::size_t k = 0; k < unnamed.size(); ++k) {
    // When a field is linked to several labels, the first one is used.
    if (relations[k].labelled_by && !relations[k].labelled_by->empty()) {
      labels.push_back(relations[k].labelled_by->front());
      owners.push_back(unnamed[k]);
    }
  }
  auto label_names = bus.facts(labels, fact::name);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    // The trimmed view points into this string, so it has to outlive the statement.
    const std::string label = label_names[k].name.value_or("");
    const auto name = base::trim_unicode_space(label);
    if (!name.empty()) names[owners[k]] = std::string(name);
  }
  // By position: the extents of the fields still unnamed and of the labels beside them.
  std::vector<std::size_t> placed;
  // A field whose linked label turned out blank is still nameless and gets its second chance by
  // position.
  for (const auto i : unnamed) {
    if (!names.contains(i)) placed.push_back(i);
  }
  std::vector<std::size_t> beside;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (is_label(facts[i])) beside.push_back(i);
  }
  if (placed.empty() || beside.empty()) return names;
  std::vector<AccessibleRef> measured;
  // Fields come first and labels after them, so label l is found at placed.size() + l below. The
  // window's origin is not added: both sides come in the same coordinates and just their
  // differences count.
  for (const auto i : placed) measured.push_back(kids[i]);
  for (const auto i : beside) measured.push_back(kids[i]);
  auto extents = bus.facts(measured, fact::extents);
  for (std::size_t f = 0; f < placed.size(); ++f) {
    if (!extents[f].extents) continue;
    const auto& field = *extents[f].extents;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::optional<std::size_t> chosen;
    for (std::size_t l = 0; l < beside.size(); ++l) {
      const auto& label_extents = extents[placed.size() + l].extents;
      if (!label_extents || label_extents->width <= 0 || label_extents->height <= 0) continue;
      const auto& label = *label_extents;
      const std::int64_t label_right = std::int64_t{label.x} + label.width;
      const std::int64_t label_bottom = std::int64_t{label.y} + label.height;
      const std::int64_t field_right = std::int64_t{field.x} + field.width;
      const std::int64_t field_bottom = std::int64_t{field.y} + field.height;
      const std::int64_t middle = std::int64_t{label.y} + label.height / 2;
      std::optional<std::int64_t> gap;
      // A label is on the row when its middle lies within the field's height, and it may reach up
      // to 4 pixels into the field. Label x 10, width 80 and field x 100 give a gap of 10.
      if (middle >= field.y && middle <= field_bottom && label_right <= std::int64_t{field.x} + 4) {
        gap = field.x - label_right;  // on the row, to the left
      } else if (label_bottom <= std::int64_t{field.y} + 4 && label.x < field_right && label_right > field.x) {
        // Doubling and adding 1 makes a label above lose to one equally far to the left. A label 8
        // pixels above scores 17, so one 10 pixels to the left still wins.
        gap = 2 * (field.y - label_bottom) + 1;  // above it, overlapping it across
      }
      // Labels too far away are ignored. A field 24 high uses 32, so the limit is 96: up to 96
      // pixels to the left, or 47 above (2 * 47 + 1 = 95). On equal gaps the earlier label stays.
      if (gap && *gap < best && *gap <= std::max<std::int64_t>(field.height, 32) * 3) {
        best = *gap;
        chosen = l;
      }
    }
    if (chosen) names[placed[f]] = base::trim_unicode_space(*facts[beside[*chosen]].name);
  }
  return names;
}

// Holds the state of one depth-first walk. The counter and the flag are not reset, so each walk
// needs its own Walker, and the context and predicate are kept by reference and must outlive it.
struct Walker {
  Walker(const UiContext& c, std::int32_t depth, std::size_t elements, const UiPredicate& accept, unsigned reads)
      : context(c), depth_limit(depth), element_limit(elements), predicate(accept), facts_read(reads) {}

  const UiContext& context;
  std::int32_t depth_limit;
  std::size_t element_limit;
  const UiPredicate& predicate;
  unsigned facts_read;
  std::size_t counter = 0;
  bool truncated = false;
  std::vector<std::pair<AccessibleRef, std::int32_t>> accepted;
  std::map<std::string, std::string> names;  // names given to unnamed fields, by bus and path

  // `levels` counts every level below the start, so a chain of layout containers cannot lead the
  // walk on without end.
  void visit(const AccessibleRef& element, const AccessibleFacts& facts, std::int32_t depth, std::int32_t levels = 0) {
    // The flag is set when an element beyond the limit is actually met. A tree of exactly 400
    // elements walked with limit 400 is complete, not truncated.
    if (counter >= element_limit) {
      truncated = true;
      return;
    }
    ++counter;
    const std::string id = element_id_for(element, context.window.bus);
    const std::string role = facts.role ? ui_role(*facts.role) : std::string();
    const std::string name = facts.name.value_or("");
    const std::string automation_id = facts.accessible_id.value_or("");
    // Rejecting an element does not prune its children; the walk continues below it either way.
    if (predicate(UiElementView{id, role, name, automation_id})) accepted.emplace_back(element, depth);
    // Stopping at the depth limit is not reported as truncation.
    if (depth >= depth_limit || levels >= kMaxLevels) return;
    // A known count of zero saves a request. An unknown count does not end the walk: the children
    // are asked for.
    if (facts.child_count && *facts.child_count <= 0) return;
    auto children = context.bus.children(std::span(&element, 1));
    if (!children.front()) return;
    const auto& kids = *children.front();
    // Only as many children as can still be visited are read ahead.
    const std::size_t budget = element_limit - counter;
    const std::size_t ahead = std::min(kids.size(), budget);
    auto kid_facts = context.bus.facts(std::span(kids.data(), ahead), facts_read);
    // A found name is stored twice: in kid_facts so the predicate can match on it, and in names so
    // that build_entries can show it after reading the facts anew.
    for (auto& [index, given] : field_names(context.bus, std::span(kids.data(), ahead), kid_facts)) {
      kid_facts[index].name = given;
      names[kids[index].bus + kids[index].path] = given;
    }
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (i < ahead) {
        visit(kids[i], kid_facts[i], depth + (adds_a_level(kid_facts[i]) ? 1 : 0), levels + 1);
      } else {
        // By now the children before this one have used up the budget, so this call just sets
        // truncated and the empty facts are not looked at.
        visit(kids[i], AccessibleFacts{}, depth + 1, levels + 1);
      }
      if (truncated) return;
    }
  }

  // find_ui_element climbs with this same bound, so the lookup accepts no deeper nesting than the
  // walk.
  static constexpr std::int32_t kMaxLevels = 64;
};

}  // namespace

// The start element is visited too: it uses up one of element_limit and is offered to the
// predicate at start_depth. Full facts are read for accepted elements alone, which keeps a search
// over thousands of objects cheaper.
UiWalk ui_tree_walk(const UiContext& context, const AccessibleRef& start, std::int32_t start_depth,
                    std::int32_t depth_limit, std::size_t element_limit, const UiPredicate& predicate,
                    WalkReads reads) {
  Walker walker(context, depth_limit, element_limit, predicate, walk_facts(reads));
  auto start_facts = context.bus.facts(std::span(&start, 1), walk_facts(reads));
  walker.visit(start, start_facts.front(), start_depth);
  return UiWalk{build_entries(context, walker.accepted, walker.names), walker.truncated};
}

// Every criterion that is set must hold. The name matches as a part without regard to case, so
// "save" finds "Save As"; role and automation_id must be equal. Name and role criteria must arrive
// lower-cased.
bool ui_find_matches(const UiFindCriteria& criteria, const UiElementView& element) {
  if (criteria.name && base::lower_text(element.name).find(*criteria.name) == std::string::npos) return false;
  if (criteria.role && element.role != *criteria.role) return false;
  if (criteria.automation_id && (element.automation_id.empty() || element.automation_id != *criteria.automation_id)) {
    return false;
  }
  return true;
}

// One matching role is enough, and an empty list lets everything through.
bool ui_role_filter(const std::vector<std::string>& roles, const UiElementView& element) {
  if (roles.empty()) return true;
  return std::ranges::find(roles, element.role) != roles.end();
}

std::expected<UiWalkEntry, base::Failure> find_ui_element(const UiContext& context, std::string_view id) {
  constexpr std::int32_t kDepthLimit = 14;
  if (auto path = path_for_element_id(id)) {
    // The id names its object directly: it must still exist and lie under the window, 14 levels deep at most.
    // Its depth counts the levels the walk counts.
    AccessibleRef element{context.window.bus, *path};
    AccessibleRef current = element;
    std::int32_t depth = 0;
    for (std::int32_t level = 0; level <= Walker::kMaxLevels && depth <= kDepthLimit; ++level) {
      // Reaching the window proves that the object belongs to it, which the id alone does not. A
      // missing role after that means the object gave no usable facts and is treated as not found.
      if (current == context.window) {
        auto entries = build_entries(context, {{element, depth}});
        if (!entries.front().facts.role) return std::unexpected(base::not_found(std::string(kElementNotFound)));
        return std::move(entries.front());
      }
      auto up = context.bus.facts(std::span(&current, 1), fact::parent | fact::role | fact::name);
      // The object's own level is counted before stepping up, and the window's is not. For a
      // button in an unnamed panel the steps add 1 and 0, so its depth is 1, as in the walk.
      if (adds_a_level(up.front())) ++depth;
      if (!up.front().parent) break;
      current = *up.front().parent;
    }
    return std::unexpected(base::not_found(std::string(kElementNotFound)));
  }
  const std::string wanted(id);
  // Ids with hashed parts cannot be turned into a path, so each visited element's id is rebuilt
  // and compared. This shares ui_find's limits of 14 levels and 3000 elements.
  auto walk = ui_tree_walk(
      context, context.window, 0, kDepthLimit, 3000, [&](const UiElementView& e) { return e.element_id == wanted; },
      WalkReads::names);
  if (walk.entries.empty()) return std::unexpected(base::not_found(std::string(kElementNotFound)));
  return std::move(walk.entries.front());
}

namespace {

bool blank(std::string_view text) {
  return base::trim_unicode_space(text).empty();
}

// A failed request, absent text and blank text all become nullopt, so the caller moves on to its
// next source.
std::optional<std::string> text_of(const UiContext& context, const AccessibleRef& element, std::int32_t limit) {
  auto text = context.bus.text(element, limit);
  if (!text || !*text || blank(**text)) return std::nullopt;
  return **text;
}

}  // namespace

// Tries sources from most to least direct: the chosen item of a combo box, the element's own text,
// its value, and finally the texts and names collected from the elements below it. The first that
// is not blank wins.
std::optional<ElementText> read_ui_element_text(const UiContext& context, const UiWalkEntry& element,
                                                std::int32_t max_chars) {
  // A combo box's value is the item it shows chosen (its name may be the label beside it).
  if (element.facts.role == "combo box") {
    if (auto chosen = context.bus.selected_child(element.element); chosen && *chosen) {
      auto item = context.bus.facts(std::span(&**chosen, 1), fact::name).front();
      if (item.name && !blank(*item.name)) return ElementText{*item.name, "value"};
    }
  }
  // One character more than allowed is requested, so that ui_read_text can tell a text of exactly
  // max_chars from a longer one.
  if (auto text = text_of(context, element.element, max_chars + 1)) return ElementText{*text, "text_pattern"};
  const Patterns p = patterns_of(element.facts);
  if (p.value && element.facts.value && !blank(*element.facts.value)) return ElementText{*element.facts.value, "value"};
  // These are roles as ui_role returns them, so "text" means a label here. Inputs and documents
  // are missing because the loop below reads their content rather than their name.
  static const std::set<std::string_view> named{"text",     "header",    "button",    "tabitem",    "tooltip",
                                                "listitem", "treeitem",  "dataitem",  "menuitem",   "checkbox",
                                                "titlebar", "hyperlink", "statusbar", "headeritem", "radiobutton"};
  struct Piece {
    AccessibleRef element;
    std::string role;
    std::string name;
  };
  std::vector<Piece> visited;
  // Accepting every element keeps `visited` and walker.accepted in step, one entry each per visit.
  // The view carries no object reference, so the loop after the walk fills it in by index.
  const UiPredicate every = [&](const UiElementView& e) {
    visited.push_back(Piece{{}, e.role, e.name});
    return true;
  };
  // The Walker is used directly because just roles and names are needed here; ui_tree_walk would
  // also build a node for each element.
  Walker walker(context, 14, 3000, every, walk_facts(WalkReads::names_and_roles));
  auto start_facts = context.bus.facts(std::span(&element.element, 1), walk_facts(WalkReads::names_and_roles));
  walker.visit(element.element, start_facts.front(), 0);
  for (std::size_t i = 0; i < visited.size(); ++i) visited[i].element = walker.accepted[i].first;

  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (const auto& entry : visited) {
    // Collecting stops once the total has passed the limit, not when it reaches it, so the caller
    // still sees the surplus and reports truncation. The newlines added at the end are not part of
    // this total.
    if (total > static_cast<std::size_t>(max_chars)) break;
    std::optional<std::string> piece;
    if (entry.role == "edit" || entry.role == "document") {
      piece = text_of(context, entry.element, max_chars + 1);
      if (!piece) {
        auto facts = context.bus.facts(std::span(&entry.element, 1), fact::value);
        piece = facts.front().value;
      }
    } else if (named.contains(entry.role)) {
      piece = entry.name;
    }
    if (!piece || blank(*piece)) continue;
    // A control and the label inside it often carry the same name. Just neighbouring repeats are
    // dropped: Save, Save, Open gives two lines, while Save, Open, Save keeps three.
    if (!pieces.empty() && pieces.back() == *piece) continue;
    total += base::utf8_decode(*piece).size();
    pieces.push_back(std::move(*piece));
  }
  if (pieces.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += '\n';
    text += pieces[i];
  }
  return ElementText{std::move(text), "names"};
}

}  // namespace nivora::computer
