// An input injector for tests: records every primitive as a line of text and keeps a keyboard mapping.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "src/platform/input_injector.hpp"

namespace nivora::platform {

// Logs each primitive through note, which also decides whether it is refused, and only then
// updates the sets of held keys and buttons and the keyboard mapping. A refused primitive
// therefore appears in the log but changes no state. Borrowing keys runs from spare_keycodes
// through map_keys to restore_keys, with lent() showing the codes not yet given back.
class FakeInput final : public InputInjector {
 public:
  bool move_pointer(std::int32_t x, std::int32_t y) override {
    return note("move " + std::to_string(x) + "," + std::to_string(y));
  }
  bool button(MouseButton which, bool down) override {
    const char* name = which == MouseButton::left ? "left" : which == MouseButton::right ? "right" : "middle";
    // note takes the mutex itself, and std::mutex is not recursive, so the lock here must come
    // after it.
    if (!note(std::string(down ? "down " : "up ") + name)) return false;
    std::lock_guard lock(mutex_);
    if (down) {
      buttons_down_.insert(name);
    } else {
      buttons_down_.erase(name);
    }
    return true;
  }
  bool wheel_click(Wheel direction) override {
    // Picked by the enumerator's numeric value, so the order must match that of Wheel.
    const char* names[] = {"up", "down", "left", "right"};
    return note(std::string("wheel ") + names[static_cast<int>(direction)]);
  }
  std::optional<KeyCode> keycode_for(KeySymbol symbol) override {
    std::lock_guard lock(mutex_);
    for (const auto& [code, symbols] : mapping_) {
      // Only the first symbol of a key counts: with the default mapping 'a' finds code 38, while
      // 'A', its second symbol, finds nothing. When several keys carry the symbol, the lowest code
      // wins.
      if (symbols.first == symbol) return code;
    }
    return std::nullopt;
  }
  std::vector<KeyCode> spare_keycodes() override {
    std::lock_guard lock(mutex_);
    std::vector<KeyCode> spare;
    for (const auto code : spare_) {
      // A spare code counts as free only while unmapped: once 200 is mapped, 201 and 202 remain.
      if (!mapping_.contains(code)) spare.push_back(code);
    }
    return spare;
  }
  bool map_keys(std::span<const std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> keys) override {
    std::string line = "map";
    for (const auto& [code, symbols] : keys) {
      line += " " + std::to_string(code) + "=" + std::to_string(symbols.first);
      // The second symbol is written only when it differs: code 200 with 97 and 65 logs "map
      // 200=97/65", with 97 twice "map 200=97".
      if (symbols.second != symbols.first) line += "/" + std::to_string(symbols.second);
    }
    // The whole batch is one primitive: a refusal leaves every key in it unmapped.
    if (!note(line)) return false;
    std::lock_guard lock(mutex_);
    for (const auto& [code, symbols] : keys) {
      mapping_[code] = symbols;
      lent_.insert(code);
    }
    return true;
  }
  bool restore_keys(std::span<const KeyCode> keys) override {
    std::string line = "restore";
    for (const auto code : keys) line += " " + std::to_string(code);
    if (!note(line, true)) return false;
    std::lock_guard lock(mutex_);
    for (const auto code : keys) {
      // Dropping the entry makes a borrowed spare code available again.
      mapping_.erase(code);
      lent_.erase(code);
    }
    return true;
  }
  bool key(KeyCode code, bool down) override {
    // Only a press can be refused; a release gets through, so held keys can be let go after a
    // failure.
    if (!note(std::string(down ? "press " : "release ") + std::to_string(code), !down)) return false;
    std::lock_guard lock(mutex_);
    if (down) {
      keys_down_.insert(code);
    } else {
      keys_down_.erase(code);
    }
    return true;
  }
  bool sync() override { return note("sync", true); }

  // Test helpers.
  void set_mapping(KeyCode code, KeySymbol symbol) {
    std::lock_guard lock(mutex_);
    mapping_[code] = {symbol, symbol};
  }
  void set_spare(std::vector<KeyCode> spare) {
    std::lock_guard lock(mutex_);
    spare_ = std::move(spare);
  }
  // The `n`-th primitive from now (1 = the next one) is refused; releases, restores and syncs after
  // a refusal still work, like a system that refused one event.
  void refuse_after(int n) {
    std::lock_guard lock(mutex_);
    // The refusal is kept as a log length: with 3 lines logged and n = 1 it is 4, the length after
    // the next line. If that line is a release, restore or sync, it passes and the refusal is used
    // up.
    refuse_at_ = static_cast<int>(log_.size()) + n;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    // The position refers to the old log, so a pending refusal is dropped with it.
    refuse_at_ = -1;
  }
  std::set<KeyCode> keys_down() {
    std::lock_guard lock(mutex_);
    return keys_down_;
  }
  std::set<std::string> buttons_down() {
    std::lock_guard lock(mutex_);
    return buttons_down_;
  }
  std::set<KeyCode> lent() {
    std::lock_guard lock(mutex_);
    return lent_;
  }

 private:
  bool note(std::string line, bool always = false) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
    if (always) return true;
    // Compared after the line was added, and for equality, so exactly one position is refused and
    // later primitives work again.
    return refuse_at_ < 0 || static_cast<int>(log_.size()) != refuse_at_;
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
  int refuse_at_ = -1;
  std::map<KeyCode, std::pair<KeySymbol, KeySymbol>> mapping_{
      {36, {0xff0d, 0xff0d}}, {23, {0xff09, 0xff09}}, {37, {0xffe3, 0xffe3}}, {50, {0xffe1, 0xffe1}},
      {64, {0xffe9, 0xffe9}}, {38, {'a', 'A'}},       {54, {'c', 'C'}}};
  std::vector<KeyCode> spare_{200, 201, 202};
  std::set<KeyCode> keys_down_;
  std::set<std::string> buttons_down_;
  // Filled by map_keys and emptied by restore_keys; set_mapping leaves it alone. Empty after a run
  // means every borrowed code was returned.
  std::set<KeyCode> lent_;
};

}  // namespace nivora::platform
