// The tray icon: an icon in the desktop's notification area with a menu of plain items.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nivora::platform {

struct TrayItem {
  std::string id;
  std::string label;
};

// UI thread only. A desktop without a notification area answers `create` with an error text; the
// application goes on without a tray.
class Tray {
 public:
  virtual ~Tray() = default;
  // `on_item` runs on the UI thread with the chosen item's id; `on_activate` when the icon itself is
  // activated (where the desktop reports that).
  virtual std::expected<void, std::string> create(const std::string& id, const std::string& tooltip,
                                                  const std::vector<TrayItem>& items,
                                                  std::function<void(const std::string&)> on_item,
                                                  std::function<void()> on_activate) = 0;
  virtual std::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
};

// StatusNotifierItem through libayatana-appindicator (which falls back to an XEmbed tray icon).
[[nodiscard]] std::shared_ptr<Tray> create_appindicator_tray();

}  // namespace nivora::platform
