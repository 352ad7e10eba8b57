// An accessibility bus for tests: an in-memory tree of objects with their facts; actions are recorded
// and may change the tree through a hook.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "src/platform/accessibility.hpp"

namespace nivora::platform {

// Answers bus queries from a map of nodes keyed by path, which a test fills through add and
// add_application. The fake is both the bus and its owner: run passes itself to the job and
// returns after the job has finished on the calling thread. Queries copy facts out of the nodes
// and count what was read, while actions, focus, selection and text changes go through act, which
// logs a line and lets the hook change the tree or refuse. Nothing here takes a lock, so calls
// must not overlap between threads.
class FakeAccessibility final : public Accessibility, public AccessibilityBus {
 public:
  struct Node {
    AccessibleFacts facts;  // name, role, states, interfaces, id, attributes, extents, actions, value
    // Parent and children are paths into the same map; the order of children is the order
    // reported, and gives each child its index.
    std::optional<std::string> parent;
    std::vector<std::string> children;
    // None means the object has no text to read, which text() reports differently from an empty
    // string.
    std::optional<std::string> text;  // the Text interface's contents
  };

  // Every reference given out carries this bus name, but lookups go by path alone.
  static constexpr std::string_view kBus = ":1.7";

  std::expected<void, std::string> run(const std::function<void(AccessibilityBus&)>& job) override {
    // When the bus is unavailable the job is not called at all, so a caller must not count on
    // anything the job would have set.
    if (unavailable_) return std::unexpected(*unavailable_);
    job(*this);
    return {};
  }

  std::expected<std::vector<AccessibleApplication>, std::string> applications() override { return applications_; }

  std::vector<AccessibleFacts> facts(std::span<const AccessibleRef> objects, unsigned what) override {
    ++batches_;
    std::vector<AccessibleFacts> out;
    for (const auto& object : objects) {
      ++fact_reads_;
      AccessibleFacts f;
      // An unknown path still takes its place in the result, with default facts, so answers line
      // up with the objects by position.
      auto it = nodes_.find(object.path);
      if (it != nodes_.end()) {
        const auto& n = it->second;
        if (what & fact::name) f.name = n.facts.name;
        if (what & fact::role) f.role = n.facts.role;
        if (what & fact::states) f.states = n.facts.states;
        // Asking for actions, extents or value also fills in the interfaces; a request for
        // fact::value alone returns both.
        if (what & (fact::interfaces | fact::actions | fact::extents | fact::value)) f.interfaces = n.facts.interfaces;
        // A node without an id answers with an empty string, so an id that was asked for and is
        // absent differs from one not asked for, which stays at its default.
        if (what & fact::accessible_id) f.accessible_id = n.facts.accessible_id.value_or("");
        if (what & fact::attributes) f.attributes = n.facts.attributes;
        if (what & fact::extents) f.extents = n.facts.extents;
        if (what & fact::actions) f.actions = n.facts.actions;
        if (what & fact::value) f.value = n.facts.value;
        if (what & fact::child_count) f.child_count = static_cast<std::int32_t>(n.children.size());
        // A root has no parent to report, so this field stays at its default even when asked for.
        if ((what & fact::parent) && n.parent) f.parent = AccessibleRef{std::string(kBus), *n.parent};
        if (what & fact::labelled_by) f.labelled_by = n.facts.labelled_by.value_or(std::vector<AccessibleRef>{});
        if ((what & fact::index_in_parent) && n.parent) {
          // Looking up a parent that was never added inserts an empty node; std::map keeps `it`
          // and `n` valid through that.
          const auto& siblings = nodes_[*n.parent].children;
          // The position in the parent's list, from 0: the third child gets 2. A path missing from
          // the list gets the list's length.
          f.index_in_parent = static_cast<std::int32_t>(std::ranges::find(siblings, object.path) - siblings.begin());
        }
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  std::vector<std::expected<std::vector<AccessibleRef>, std::string>> children(
      std::span<const AccessibleRef> objects) override {
    std::vector<std::expected<std::vector<AccessibleRef>, std::string>> out;
    for (const auto& object : objects) {
      ++children_reads_;
      auto it = nodes_.find(object.path);
      if (it == nodes_.end()) {
        // The failure fills only this object's slot; the objects after it are still answered.
        out.emplace_back(std::unexpected(std::string("Unknown object")));
        continue;
      }
      std::vector<AccessibleRef> refs;
      for (const auto& child : it->second.children) refs.push_back(AccessibleRef{std::string(kBus), child});
      out.emplace_back(std::move(refs));
    }
    return out;
  }

  std::expected<std::optional<std::string>, std::string> text(const AccessibleRef& object,
                                                              std::int32_t limit) override {
    auto it = nodes_.find(object.path);
    if (it == nodes_.end()) return std::unexpected(std::string("Unknown object"));
    if (!it->second.text) return std::nullopt;
    // Characters, not bytes: the tests use Cyrillic.
    const std::string& text = *it->second.text;
    std::size_t i = 0;
    std::string out;
    std::int32_t count = 0;
    while (i < text.size() && count < limit) {
      // The lead byte tells how many bytes a character takes. With limit 2, "Привет" gives "Пр":
      // each lead byte is at least 0xc0 and below 0xe0, so two steps of 2 bytes copy 4 bytes. A
      // limit of 0 or less gives an empty string.
      std::size_t length = 1;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0xf0)
        length = 4;
      else if (c >= 0xe0)
        length = 3;
      else if (c >= 0xc0)
        length = 2;
      // substr stops at the end of the text, so a character cut short there gives the bytes that
      // remain, and the next step ends the loop.
      out += text.substr(i, length);
      i += length;
      ++count;
    }
    return out;
  }

  std::expected<void, std::string> do_action(const AccessibleRef& object, std::int32_t index) override {
    // The target is not looked up: an action on an unknown path is logged and succeeds unless the
    // hook refuses it. Index 0 on "/ok" logs "action /ok 0".
    return act("action " + object.path + " " + std::to_string(index));
  }
  std::expected<void, std::string> grab_focus(const AccessibleRef& object) override {
    return act("focus " + object.path);
  }
  std::expected<void, std::string> select_child(const AccessibleRef& parent, std::int32_t index) override {
    return act("select " + parent.path + " " + std::to_string(index));
  }
  // What a test set with set_selected_child, else none.
  std::expected<std::optional<AccessibleRef>, std::string> selected_child(const AccessibleRef& parent) override {
    auto it = selected_.find(parent.path);
    if (it == selected_.end()) return std::nullopt;
    return AccessibleRef{std::string(kBus), it->second};
  }
  std::expected<void, std::string> set_text(const AccessibleRef& object, std::string_view text) override {
    return act("text " + object.path + " " + std::string(text));
  }
  std::expected<void, std::string> set_number(const AccessibleRef& object, double value) override {
    return act("number " + object.path + " " + std::to_string(value));
  }

  // Test helpers.
  Node& add(const std::string& path, const std::optional<std::string>& parent, AccessibleFacts facts) {
    // std::map does not move its elements, so the returned reference stays valid while more nodes
    // are added.
    Node& node = nodes_[path];
    node.facts = std::move(facts);
    node.parent = parent;
    // This creates the parent's entry when it is not there yet, so a child may be added first;
    // adding the parent later sets its facts and keeps this list. Adding a path twice under one
    // parent lists it twice.
    if (parent) nodes_[*parent].children.push_back(path);
    return node;
  }
  // Throws std::out_of_range for a path that was never added.
  Node& node(const std::string& path) { return nodes_.at(path); }
  void add_application(std::string root_path, std::uint32_t pid) {
    applications_.push_back(AccessibleApplication{AccessibleRef{std::string(kBus), std::move(root_path)}, pid});
  }
  void set_unavailable(std::optional<std::string> problem) { unavailable_ = std::move(problem); }
  void set_selected_child(const std::string& parent, const std::string& child) { selected_[parent] = child; }
  // Runs after every recorded action with its line; an error text makes the action fail.
  void on_action(std::function<std::optional<std::string>(const std::string&)> hook) { hook_ = std::move(hook); }
  [[nodiscard]] const std::vector<std::string>& actions() const { return actions_; }
  [[nodiscard]] int fact_reads() const { return fact_reads_; }
  [[nodiscard]] int children_reads() const { return children_reads_; }

 private:
  std::expected<void, std::string> act(std::string line) {
    // Logged before the hook decides, so a refused action shows in actions() too.
    actions_.push_back(line);
    if (hook_) {
      if (auto failure = hook_(line)) return std::unexpected(*failure);
    }
    return {};
  }

  std::map<std::string, Node> nodes_;
  std::map<std::string, std::string> selected_;
  std::vector<AccessibleApplication> applications_;
  std::optional<std::string> unavailable_;
  std::function<std::optional<std::string>(const std::string&)> hook_;
  std::vector<std::string> actions_;
  int batches_ = 0;
  // Grows by one per object asked about, known or not, rather than per call.
  int fact_reads_ = 0;
  int children_reads_ = 0;
};

}  // namespace nivora::platform
