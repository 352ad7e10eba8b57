// A tray for tests: records the icon and its menu; a test chooses items and can refuse the icon.
#pragma once

#include <optional>

#include "src/platform/tray.hpp"

namespace nivora::platform {

// Stands in for the desktop's tray by keeping the last id, tooltip, menu and callbacks it was
// given, and lets a test play the user by invoking those callbacks directly. create() has to
// succeed before set_menu(), which is refused until an id is stored. choose() and activate() do
// nothing while no callback is held.
class FakeTray final : public Tray {
 public:
  std::expected<void, std::string> create(const std::string& id, const std::string& tooltip,
                                          const std::vector<TrayItem>& items,
                                          std::function<void(const std::string&)> on_item,
                                          std::function<void()> on_activate) override {
    // Checked before anything is stored, so a refused icon leaves the earlier state and the menu
    // count as they were.
    if (!host_) return std::unexpected(std::string("no notification area on this desktop"));
    id_ = id;
    tooltip_ = tooltip;
    items_ = items;
    on_item_ = std::move(on_item);
    on_activate_ = std::move(on_activate);
    ++menus_built_;
    return {};
  }
  std::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) override {
    if (!id_) return std::unexpected(std::string("no tray icon"));
    items_ = items;
    ++menus_built_;
    return {};
  }
  void set_tooltip(const std::string& tooltip) override { tooltip_ = tooltip; }

  void set_host(bool host) { host_ = host; }
  void choose(const std::string& id) {
    // The id is not looked up in items_, so a test can also send one that the menu does not hold.
    if (on_item_) on_item_(id);
  }
  void activate() {
    if (on_activate_) on_activate_();
  }
  [[nodiscard]] const std::optional<std::string>& id() const { return id_; }
  [[nodiscard]] const std::string& tooltip() const { return tooltip_; }
  [[nodiscard]] const std::vector<TrayItem>& items() const { return items_; }
  [[nodiscard]] int menus_built() const { return menus_built_; }

 private:
  bool host_ = true;
  std::optional<std::string> id_;
  std::string tooltip_;
  std::vector<TrayItem> items_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> on_activate_;
  int menus_built_ = 0;
};

}  // namespace nivora::platform
