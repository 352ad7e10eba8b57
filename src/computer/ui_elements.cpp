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

constexpr std::string_view kPathPrefix = "/org/a11y/atspi/accessible/";

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A part that is not a number becomes a negative number, which no object path can hold.
std::string hashed_part(std::string_view text) {
  return "-" + std::to_string((fnv1a(text) & 0x7fffffffu) + 1u);
}

bool has_interface(const AccessibleFacts& facts, std::string_view name) {
  return facts.interfaces && std::ranges::find(*facts.interfaces, name) != facts.interfaces->end();
}

// The first action whose name is one of `names` (compared without case), else the first action.
std::int32_t pick_action(const AccessibleFacts& facts, std::initializer_list<std::string_view> names) {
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

Patterns patterns_of(const AccessibleFacts& facts) {
  static const std::set<std::string_view> toggle_roles{"check box", "toggle button", "check menu item", "switch"};
  static const std::set<std::string_view> radio_roles{"radio button", "radio menu item"};
  const std::string role = facts.role.value_or("");
  Patterns p;
  const bool radio = radio_roles.contains(role);
  const std::int32_t any_action = pick_action(facts, {"click", "press", "activate", "jump", "open", "toggle"});
  p.toggle = any_action >= 0 && !radio && (toggle_roles.contains(role) || state(facts, AccessibleState::checkable));
  if (p.toggle) p.toggle_action = pick_action(facts, {"toggle", "click", "press", "activate"});
  p.selection_item = !p.toggle && (state(facts, AccessibleState::selectable) || radio);
  p.invoke = any_action >= 0 && !p.toggle && !p.selection_item;
  if (p.invoke) p.invoke_action = any_action;
  p.expand_collapse = any_action >= 0 && (state(facts, AccessibleState::expandable) || role == "combo box" ||
                                          (role == "menu" && facts.child_count.value_or(1) > 0));
  if (p.expand_collapse) {
    p.expand_action = pick_action(facts, {"expand or contract", "expand", "open", "press", "click"});
    p.collapse_action = pick_action(facts, {"expand or contract", "collapse", "close", "press", "click"});
  }
  p.editable_text = has_interface(facts, "EditableText");
  p.value = p.editable_text || has_interface(facts, "Value");
  p.text = has_interface(facts, "Text");
  return p;
}

Json ui_element_node(const AccessibleRef& element, const AccessibleFacts& facts, std::int32_t depth, double scale,
                     std::string_view window_bus, std::optional<bool> expanded_by_children) {
  Json node = Json::object();
  node["element_id"] = element_id_for(element, window_bus);
  node["role"] = ui_role(facts.role.value_or(""));
  node["name"] = facts.name.value_or("");
  node["depth"] = depth;
  node["enabled"] = !facts.states || state(facts, AccessibleState::enabled);
  if (facts.accessible_id && !facts.accessible_id->empty()) node["automation_id"] = *facts.accessible_id;
  if (facts.attributes) {
    if (auto it = facts.attributes->find("class"); it != facts.attributes->end() && !it->second.empty()) {
      node["class"] = it->second;
    }
  }
  if (facts.actions && !facts.actions->empty()) {
    std::string_view binding = facts.actions->front().key_binding;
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
      if (chars.size() > 2000) {
        chars.resize(2000);
        node["value"] = base::utf8_encode(chars) + "…";
      } else {
        node["value"] = *facts.value;
      }
    }
    if (facts.states) {
      const bool read_only =
          p.editable_text ? !state(facts, AccessibleState::editable) : state(facts, AccessibleState::read_only);
      if (!read_only) node["editable"] = true;
    }
  }
  if (p.toggle && facts.states) node["checked"] = state(facts, AccessibleState::checked);
  if (p.selection_item && facts.states) {
    const bool radio = facts.role == "radio button" || facts.role == "radio menu item";
    node["selected"] = state(facts, radio ? AccessibleState::checked : AccessibleState::selected);
  }
  if (p.expand_collapse) {
    if (expanded_by_children) {
      node["expanded"] = *expanded_by_children;
    } else if (facts.states) {
      node["expanded"] = state(facts, AccessibleState::expanded);
    }
  }
  return node;
}

std::vector<UiWalkEntry> build_entries(const UiContext& context,
                                       const std::vector<std::pair<AccessibleRef, std::int32_t>>& elements) {
  std::vector<AccessibleRef> refs;
  for (const auto& [ref, depth] : elements) refs.push_back(ref);
  auto facts = context.bus.facts(refs, kNodeFacts | fact::child_count);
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
    std::vector<std::size_t> owner;
    for (std::size_t k = 0; k < children.size(); ++k) {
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
    entry.node = ui_element_node(refs[i], facts[i], elements[i].second, context.scale, context.window.bus, by_children);
    entry.element = refs[i];
    entry.depth = elements[i].second;
    entry.facts = std::move(facts[i]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

constexpr unsigned kWalkFacts = fact::name | fact::accessible_id | fact::child_count;

unsigned walk_facts(WalkReads reads) {
  return reads == WalkReads::names_and_roles ? kWalkFacts | fact::role : kWalkFacts;
}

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

  void visit(const AccessibleRef& element, const AccessibleFacts& facts, std::int32_t depth) {
    if (counter >= element_limit) {
      truncated = true;
      return;
    }
    ++counter;
    const std::string id = element_id_for(element, context.window.bus);
    const std::string role = facts.role ? ui_role(*facts.role) : std::string();
    const std::string name = facts.name.value_or("");
    const std::string automation_id = facts.accessible_id.value_or("");
    if (predicate(UiElementView{id, role, name, automation_id})) accepted.emplace_back(element, depth);
    if (depth >= depth_limit) return;
    if (facts.child_count && *facts.child_count <= 0) return;
    auto children = context.bus.children(std::span(&element, 1));
    if (!children.front()) return;
    const auto& kids = *children.front();
    // Only as many children as can still be visited are read ahead.
    const std::size_t budget = element_limit - counter;
    const std::size_t ahead = std::min(kids.size(), budget);
    auto kid_facts = context.bus.facts(std::span(kids.data(), ahead), facts_read);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (i < ahead) {
        visit(kids[i], kid_facts[i], depth + 1);
      } else {
        visit(kids[i], AccessibleFacts{}, depth + 1);
      }
      if (truncated) return;
    }
  }
};

}  // namespace

UiWalk ui_tree_walk(const UiContext& context, const AccessibleRef& start, std::int32_t start_depth,
                    std::int32_t depth_limit, std::size_t element_limit, const UiPredicate& predicate,
                    WalkReads reads) {
  Walker walker(context, depth_limit, element_limit, predicate, walk_facts(reads));
  auto start_facts = context.bus.facts(std::span(&start, 1), walk_facts(reads));
  walker.visit(start, start_facts.front(), start_depth);
  return UiWalk{build_entries(context, walker.accepted), walker.truncated};
}

bool ui_find_matches(const UiFindCriteria& criteria, const UiElementView& element) {
  if (criteria.name && base::lower_text(element.name).find(*criteria.name) == std::string::npos) return false;
  if (criteria.role && element.role != *criteria.role) return false;
  if (criteria.automation_id && (element.automation_id.empty() || element.automation_id != *criteria.automation_id)) {
    return false;
  }
  return true;
}

bool ui_role_filter(const std::vector<std::string>& roles, const UiElementView& element) {
  if (roles.empty()) return true;
  return std::ranges::find(roles, element.role) != roles.end();
}

std::expected<UiWalkEntry, std::string> find_ui_element(const UiContext& context, std::string_view id) {
  constexpr std::int32_t kDepthLimit = 14;
  if (auto path = path_for_element_id(id)) {
    // The id names its object directly: it must still exist and lie under the window, 14 levels deep at most.
    AccessibleRef element{context.window.bus, *path};
    AccessibleRef current = element;
    for (std::int32_t depth = 0; depth <= kDepthLimit; ++depth) {
      if (current == context.window) {
        auto entries = build_entries(context, {{element, depth}});
        if (!entries.front().facts.role) return std::unexpected(std::string(kElementNotFound));
        return std::move(entries.front());
      }
      auto up = context.bus.facts(std::span(&current, 1), fact::parent);
      if (!up.front().parent) break;
      current = *up.front().parent;
    }
    return std::unexpected(std::string(kElementNotFound));
  }
  const std::string wanted(id);
  auto walk = ui_tree_walk(
      context, context.window, 0, kDepthLimit, 3000, [&](const UiElementView& e) { return e.element_id == wanted; },
      WalkReads::names);
  if (walk.entries.empty()) return std::unexpected(std::string(kElementNotFound));
  return std::move(walk.entries.front());
}

namespace {

bool blank(std::string_view text) {
  return base::trim_unicode_space(text).empty();
}

std::optional<std::string> text_of(const UiContext& context, const AccessibleRef& element, std::int32_t limit) {
  auto text = context.bus.text(element, limit);
  if (!text || !*text || blank(**text)) return std::nullopt;
  return **text;
}

}  // namespace

std::optional<ElementText> read_ui_element_text(const UiContext& context, const UiWalkEntry& element,
                                                std::int32_t max_chars) {
  if (auto text = text_of(context, element.element, max_chars + 1)) return ElementText{*text, "text_pattern"};
  const Patterns p = patterns_of(element.facts);
  if (p.value && element.facts.value && !blank(*element.facts.value)) return ElementText{*element.facts.value, "value"};
  static const std::set<std::string_view> named{"text",     "header",    "button",    "tabitem",    "tooltip",
                                                "listitem", "treeitem",  "dataitem",  "menuitem",   "checkbox",
                                                "titlebar", "hyperlink", "statusbar", "headeritem", "radiobutton"};
  struct Piece {
    AccessibleRef element;
    std::string role;
    std::string name;
  };
  std::vector<Piece> visited;
  const UiPredicate every = [&](const UiElementView& e) {
    visited.push_back(Piece{{}, e.role, e.name});
    return true;
  };
  Walker walker(context, 14, 3000, every, walk_facts(WalkReads::names_and_roles));
  auto start_facts = context.bus.facts(std::span(&element.element, 1), walk_facts(WalkReads::names_and_roles));
  walker.visit(element.element, start_facts.front(), 0);
  for (std::size_t i = 0; i < visited.size(); ++i) visited[i].element = walker.accepted[i].first;

  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (const auto& entry : visited) {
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
