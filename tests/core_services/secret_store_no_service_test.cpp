// With no Secret Service reachable the libsecret store reports its errors and stores nothing anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/platform/secret_store_libsecret.hpp"

namespace nivora {
namespace {

TEST(SecretStoreWithoutService, EveryOperationFailsWithItsText) {
  // A program of its own, so no earlier test has connected this process to a real session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nivora-no-bus", 1);
  char home[] = "/tmp/nivora-no-secret-service-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", home, 1);
  auto store = platform::create_libsecret_store();

  auto written = store->write("NIVORA-e2e/no-service", "secret");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("Не удалось сохранить учётные данные в Credential Manager (код "))
      << written.error();
  EXPECT_TRUE(written.error().ends_with(")"));
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();

  auto read = store->read("NIVORA-e2e/no-service");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("Не удалось прочитать учётные данные: ")) << read.error();

  auto removed = store->remove("NIVORA-e2e/no-service");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().starts_with("Не удалось удалить учётные данные: ")) << removed.error();

  // No plain-text fallback: nothing was written under the home or data folder.
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace nivora
