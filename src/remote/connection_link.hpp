// Connection links of the phone link: which texts may be drawn as a QR code or opened, and the code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::remote {

// The deployment's hosts: three messenger short-link hosts and the product's web app.
inline constexpr std::string_view kMessengerPrefixes[] = {"https://t.me/", "https://max.ru/", "https://vk.me/"};
inline constexpr std::string_view kWebAppPrefix = "https://nivora.example/app#pc=";

[[nodiscard]] bool is_messenger_link(std::string_view text);
[[nodiscard]] bool is_connection_link(std::string_view text);  // a messenger link or the web app link

inline constexpr std::string_view kNotAConnectionLinkQr = "QR-код рисуется только для ссылки подключения";
inline constexpr std::string_view kNotAConnectionLinkOpen = "Открывается только ссылка подключения";

// The link as a QR code (level M, 4-module quiet zone, at least 200 px) in one line of SVG.
[[nodiscard]] std::expected<std::string, std::string> render_connection_qr_svg(std::string_view text);

// Start at login through the desktop's autostart folder ($XDG_CONFIG_HOME/autostart).
class LoginStart {
 public:
  explicit LoginStart(std::filesystem::path entry, std::filesystem::path executable)
      : entry_(std::move(entry)), executable_(std::move(executable)) {}
  [[nodiscard]] static std::optional<std::filesystem::path> default_entry();
  std::expected<void, std::string> enable();
  std::expected<void, std::string> disable();
  [[nodiscard]] bool enabled() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace nivora::remote
