// The desktop's accessibility tree (AT-SPI2 on Linux): programs, their accessible objects and what
// those objects say about themselves and let be done to them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::platform {

// One accessible object: the bus name of its program and its object path.
struct AccessibleRef {
  std::string bus;
  std::string path;
  bool operator==(const AccessibleRef&) const = default;
};

// The AT-SPI state numbers read here; AccessibleFacts::states has bit n set for state n.
enum class AccessibleState : unsigned {
  active = 1,
  checked = 4,
  editable = 7,
  enabled = 8,
  expandable = 9,
  expanded = 10,
  focusable = 11,
  focused = 12,
  pressed = 20,
  selectable = 22,
  selected = 23,
  sensitive = 24,  // GTK4 says a widget can be used with this state alone, without enabled
  showing = 25,
  visible = 30,
  manages_descendants = 31,
  indeterminate = 32,
  checkable = 41,
  read_only = 43,
};

[[nodiscard]] constexpr bool has_state(std::uint64_t states, AccessibleState state) {
  return ((states >> static_cast<unsigned>(state)) & 1u) != 0;
}

struct AccessibleAction {
  std::string name;
  std::string key_binding;
};

struct AccessibleExtents {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What to read of each object (bits of AccessibleFacts).
namespace fact {
inline constexpr unsigned name = 1u << 0;
inline constexpr unsigned role = 1u << 1;
inline constexpr unsigned states = 1u << 2;
inline constexpr unsigned interfaces = 1u << 3;
inline constexpr unsigned accessible_id = 1u << 4;
inline constexpr unsigned attributes = 1u << 5;
inline constexpr unsigned extents = 1u << 6;
inline constexpr unsigned actions = 1u << 7;
inline constexpr unsigned child_count = 1u << 8;
inline constexpr unsigned value = 1u << 9;  // the text (at most kValueChars characters) or the number
inline constexpr unsigned index_in_parent = 1u << 10;
inline constexpr unsigned parent = 1u << 11;
inline constexpr unsigned labelled_by = 1u << 12;  // the objects the program says label this one
}  // namespace fact

// Facts that could not be read stay empty.
struct AccessibleFacts {
  std::optional<std::string> name;
  // The role's AT-SPI name, e.g. "push button", named from the role's number: toolkits name roles in
  // their own words (GTK4 says "button", "group"), the number means the same everywhere.
  std::optional<std::string> role;
  std::optional<std::uint64_t> states;
  std::optional<std::vector<std::string>> interfaces;  // short names: "Action", "Text", "EditableText", …
  std::optional<std::string> accessible_id;
  std::optional<std::map<std::string, std::string>> attributes;
  std::optional<AccessibleExtents> extents;  // screen pixels
  std::optional<std::vector<AccessibleAction>> actions;
  std::optional<std::int32_t> child_count;
  std::optional<std::string> value;  // Text contents (cut at kValueChars characters) or the Value number
  std::optional<std::int32_t> index_in_parent;
  std::optional<AccessibleRef> parent;
  std::optional<std::vector<AccessibleRef>> labelled_by;
};

struct AccessibleApplication {
  AccessibleRef root;
  std::uint32_t pid = 0;  // 0 when the bus does not say
};

// The tree as one job sees it; usable only inside Accessibility::run. Batched calls put all their
// requests in flight together. Errors are the bus's own text.
class AccessibilityBus {
 public:
  static constexpr std::int32_t kValueChars = 2001;

  virtual ~AccessibilityBus() = default;
  [[nodiscard]] virtual std::expected<std::vector<AccessibleApplication>, std::string> applications() = 0;
  [[nodiscard]] virtual std::vector<AccessibleFacts> facts(std::span<const AccessibleRef> objects, unsigned what) = 0;
  [[nodiscard]] virtual std::vector<std::expected<std::vector<AccessibleRef>, std::string>> children(
      std::span<const AccessibleRef> objects) = 0;
  // The first `limit` characters of the object's Text; none when it has no Text.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> text(const AccessibleRef& object,
                                                                                    std::int32_t limit) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> do_action(const AccessibleRef& object, std::int32_t index) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> grab_focus(const AccessibleRef& object) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> select_child(const AccessibleRef& parent,
                                                                      std::int32_t index) = 0;
  // The first selected child of an object with the Selection interface; none when nothing is selected.
  [[nodiscard]] virtual std::expected<std::optional<AccessibleRef>, std::string> selected_child(
      const AccessibleRef& parent) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_text(const AccessibleRef& object,
                                                                  std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_number(const AccessibleRef& object, double value) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Runs `job` with the bus and waits for it; the error when the accessibility bus cannot be reached.
  [[nodiscard]] virtual std::expected<void, std::string> run(const std::function<void(AccessibilityBus&)>& job) = 0;
};

// AT-SPI2 over a private GDBus connection to the accessibility bus, driven from one thread of its
// own (jobs queue there), so no toolkit's accessibility code runs on the caller's threads.
[[nodiscard]] std::shared_ptr<Accessibility> create_atspi_accessibility();

}  // namespace nivora::platform
