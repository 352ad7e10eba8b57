// Power on Linux: the kernel's power supply classes and the logind sleep inhibitor.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/platform/power.hpp"

namespace nivora::platform {

namespace {

// The first line without its newline, so that "1\n" in the kernel's file compares equal to "1". A
// file that cannot be read gives an empty string, which matches none of the values tested below.
std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Owns the descriptor that stands for the lock: logind keeps sleep blocked until it is closed.
// Copying is deleted because two owners would close the same number twice.
class InhibitorFd final : public SleepBlock {
 public:
  explicit InhibitorFd(int fd) : fd_(fd) {}
  ~InhibitorFd() override { ::close(fd_); }
  InhibitorFd(const InhibitorFd&) = delete;
  InhibitorFd& operator=(const InhibitorFd&) = delete;

 private:
  int fd_;
};

class LinuxPower final : public Power {
 public:
  // Mains online: ac. A battery and no mains online: battery. No supply at all (a desktop without
  // a battery): ac. Anything unreadable: unknown.
  PowerSource source() override {
    std::error_code ec;
    const std::filesystem::path root = "/sys/class/power_supply";
    if (!std::filesystem::is_directory(root, ec)) return PowerSource::unknown;
    bool mains = false;
    bool mains_online = false;
    bool battery = false;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      const std::string type = read_line(entry.path() / "type");
      if (type == "Mains" || type == "USB") {
        mains = true;
        if (read_line(entry.path() / "online") == "1") mains_online = true;
      } else if (type == "Battery") {
        battery = true;
      }
    }
    // A folder that cannot be opened gives an empty loop, which would otherwise pass for a desktop
    // without supplies.
    if (ec) return PowerSource::unknown;
    if (mains_online) return PowerSource::ac;
    if (battery) return PowerSource::battery;
    // Reached without a battery: a supply that is there but not online contradicts a running
    // machine, hence unknown.
    return mains ? PowerSource::unknown : PowerSource::ac;
  }

  // Synchronous: the caller may wait up to 5 seconds for logind's reply. The block lasts as long
  // as the returned object.
  std::expected<std::unique_ptr<SleepBlock>, std::string> block_sleep(const std::string& reason) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) return fail("logind: ", error);
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "NIVORA", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    // The lock hangs on the descriptor and not on this bus connection, so the reference can go at
    // once.
    g_object_unref(bus);
    if (reply == nullptr) return fail("logind: ", error);
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The reply holds only an index into the descriptor list. The getter returns a duplicate, so
    // releasing the list leaves this descriptor open and ours to close.
    const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) return fail("logind: ", error);
    return std::make_unique<InhibitorFd>(fd);
  }

 private:
  // Takes ownership of `error` and frees it; null is allowed and reads "no answer".
  static std::unexpected<std::string> fail(const char* prefix, GError* error) {
    std::string text = prefix + std::string(error != nullptr ? error->message : "no answer");
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  }
};

}  // namespace

std::shared_ptr<Power> create_linux_power() {
  return std::make_shared<LinuxPower>();
}

}  // namespace nivora::platform
