// With no Secret Service the libsecret store fails at once, in its own words, and stores nothing anywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "src/platform/secret_store_libsecret.hpp"

namespace nivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private session bus without any keyring running (the machine's keyring stays activatable on
// it, as on a desktop whose keyring was never started).
struct PrivateBus {
  std::string address;
  pid_t pid = 0;

  bool start() {
    std::FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return false;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address = line;
    if (std::fgets(line, sizeof line, out) != nullptr) pid = static_cast<pid_t>(std::atol(line));
    ::pclose(out);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    return !address.empty() && pid > 0;
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

struct Session {
  const char* name;
  std::function<void(const fs::path& home, PrivateBus& bus)> arrange;
};

class SecretStoreWithoutService : public ::testing::TestWithParam<Session> {};

TEST_P(SecretStoreWithoutService, EveryOperationFailsAtOnceInItsOwnWords) {
  char home_template[] = "/tmp/nivora-no-secret-service-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  // A runtime folder of its own, without a bus socket (the private bus keeps its files there).
  char runtime_template[] = "/tmp/nivora-no-secret-service-run-XXXXXX";
  ASSERT_NE(::mkdtemp(runtime_template), nullptr);
  const fs::path runtime = runtime_template;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  PrivateBus bus;
  GetParam().arrange(home, bus);
  auto store = platform::create_libsecret_store();

  auto timed = [](auto operation) {
    const auto started = std::chrono::steady_clock::now();
    auto result = operation();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    return result;
  };
  auto written = timed([&] { return store->write("NIVORA-e2e/no-service", "secret"); });
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("Не удалось сохранить учётные данные в хранилище секретов: "))
      << written.error();
  EXPECT_NE(written.error().find("Secret Service"), std::string::npos) << written.error();
  EXPECT_EQ(written.error().find("Credential Manager"), std::string::npos) << written.error();

  auto read = timed([&] { return store->read("NIVORA-e2e/no-service"); });
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("Не удалось прочитать учётные данные: ")) << read.error();
  EXPECT_NE(read.error().find("Secret Service"), std::string::npos) << read.error();

  auto removed = timed([&] { return store->remove("NIVORA-e2e/no-service"); });
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().starts_with("Не удалось удалить учётные данные: ")) << removed.error();

  // No plain-text fallback: nothing was written under the home or data folder.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home, ec)) {
    ADD_FAILURE() << "written: " << entry.path();
  }
  fs::remove_all(home, ec);
  fs::remove_all(runtime, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SecretStoreWithoutService,
    ::testing::Values(Session{"BusAddressLeadsNowhere",
                              [](const fs::path&, PrivateBus&) {
                                ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nivora-no-bus", 1);
                              }},
                      // A headless or remote session: no address and no per-user bus socket. Nothing may be
                      // autolaunched in its place.
                      Session{"NoBusAddressAtAll",
                              [](const fs::path&, PrivateBus&) { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }},
                      Session{"BusWithoutTheService",
                              [](const fs::path&, PrivateBus& bus) {
                                ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
                                ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
                              }}),
    [](const ::testing::TestParamInfo<Session>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nivora
