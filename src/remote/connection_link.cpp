// Connection links, their QR code and start at login.
#include "src/remote/connection_link.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <fstream>
#include <system_error>

#include "tools/data_folder.hpp"

namespace nivora::remote {

namespace {

// Decides which texts count as connection links, draws an accepted one as an SVG QR code, and
// keeps the autostart entry that starts the program at login. The link tests look at the length
// and the prefix, and the web app link is accepted for drawing alone. LoginStart holds no state
// but its two paths: the entry file itself is the setting, which enable writes, disable removes
// and enabled looks for.
constexpr std::size_t kMinLink = 13;
constexpr std::size_t kMaxLink = 512;

// The lower bound is the length of the shortest messenger prefix, 13 characters, so a shorter text
// could match none of them.
bool fits(std::string_view text) {
  return text.size() >= kMinLink && text.size() <= kMaxLink;
}

}  // namespace

bool is_messenger_link(std::string_view text) {
  if (!fits(text)) return false;
  for (auto prefix : kMessengerPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool is_connection_link(std::string_view text) {
  return is_messenger_link(text) || (fits(text) && text.starts_with(kWebAppPrefix));
}

std::expected<std::string, std::string> render_connection_qr_svg(std::string_view text) {
  if (!is_connection_link(text)) return std::unexpected(std::string(kNotAConnectionLinkQr));
  // Encoding throws when it fails; the optional lets the code be built inside the try and used
  // after it.
  std::optional<qrcodegen::QrCode> code;
  try {
    code = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  const int n = code->getSize();
  const int side_modules = n + 8;
  // Whole pixels per module, rounded up so that the side reaches 200: 29 modules and the margins
  // make 37, s = 236 / 37 = 6, and the side is 222.
  const int s = (200 + side_modules - 1) / side_modules;
  const int side = s * side_modules;
  std::string svg = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + std::to_string(side) + R"(" height=")" +
         std::to_string(side) + R"(" viewBox="0 0 )" + std::to_string(side) + " " + std::to_string(side) +
         R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + std::to_string(side) + R"(" height=")" + std::to_string(side) +
         R"(" fill="#ffffff"/><path fill="#111111" d=")";
  const std::string size = std::to_string(s);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!code->getModule(x, y)) continue;
      const std::string px = std::to_string((x + 4) * s);
      const std::string py = std::to_string((y + 4) * s);
      // One closed square per dark module: with s = 6, module (0, 0) gives M24,24h6v6H24V24Z.
      svg += "M" + px + "," + py + "h" + size + "v" + size + "H" + px + "V" + py + "Z";
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

std::optional<std::filesystem::path> LoginStart::default_entry() {
  auto base = tools::config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / "com.nivora.app.desktop";
}

std::expected<void, std::string> LoginStart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected("autostart: " + ec.message());
  std::ofstream out(entry_, std::ios::binary | std::ios::trunc);
  // The executable is quoted by the desktop entry rules; the argument marks a start at login.
  std::string exec = executable_.string();
  std::string quoted = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  out << "[Desktop Entry]\nType=Application\nName=NIVORA\nExec=" << quoted
      << " --autostart\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  // A failed open or write leaves the stream in a failed state, so this one test covers opening,
  // writing and flushing.
  if (!out.flush()) return std::unexpected(std::string("autostart: the entry could not be written"));
  return {};
}

std::expected<void, std::string> LoginStart::disable() {
  std::error_code ec;
  // Removing an absent file sets no error, so turning off what is already off succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return std::unexpected("autostart: " + ec.message());
  return {};
}

bool LoginStart::enabled() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_, ec);
}

}  // namespace nivora::remote
