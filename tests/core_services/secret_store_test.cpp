// Secret names, and one table of secret round trips run against the fake and a real Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "src/core_services/secrets.hpp"
#include "src/platform/secret_store.hpp"
#include "src/platform/secret_store_libsecret.hpp"
#include "tests/core_services/secret_service_support.hpp"

namespace nivora {
namespace {

// Checks how secret names are built, then runs one set of store tests twice, against the fake and
// against libsecret. Each StoreUnderTest supplies a way to make its store and a raw writer that
// goes around the store's checks. SetUp makes a new store for each test and picks the name prefix,
// and TearDown removes the keys the tests use, since a real keyring outlives the process.
TEST(SecretKeyName, ServiceNameWithTheTestRunSuffix) {
  ::unsetenv("NIVORA_E2E");
  EXPECT_EQ(core_services::secret_key_name("refresh-token"), "NIVORA/refresh-token");
  EXPECT_EQ(core_services::secret_key_name("connection/7/oauth"), "NIVORA/connection/7/oauth");
  // The presence of the variable switches the suffix on, not its value: "0" gives NIVORA-e2e just
  // as "1" does.
  for (const char* value : {"", "1", "0"}) {
    ::setenv("NIVORA_E2E", value, 1);
    EXPECT_EQ(core_services::secret_key_name("refresh-token"), "NIVORA-e2e/refresh-token") << '"' << value << '"';
  }
  ::unsetenv("NIVORA_E2E");
}

// Writes bytes under a target name the way another program could, bypassing the store's checks.
using RawWriter = std::function<void(const std::string& name, const std::string& bytes)>;

struct StoreUnderTest {
  std::string label;
  std::function<std::shared_ptr<platform::SecretStore>()> make;
  // Takes the store under test because the fake must be written through the same instance that is
  // read later. The libsecret writer ignores it and goes to the service.
  std::function<RawWriter(std::shared_ptr<platform::SecretStore>)> raw;
  bool needs_service;
};

class SecretStoreTable : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    if (GetParam().needs_service && !test::secret_service_answers()) {
      // With this variable set, a missing service is a failure, so a run that is meant to cover
      // libsecret can't pass by skipping it.
      if (std::getenv("NIVORA_REQUIRE_SECRET_SERVICE") != nullptr) {
        FAIL() << "no Secret Service on the session bus, and NIVORA_REQUIRE_SECRET_SERVICE is set";
      }
      GTEST_SKIP() << "no Secret Service answers on the session bus; run under a D-Bus session with an "
                      "unlocked gnome-keyring (as .ci/run does) to test the libsecret store";
    }
    store = GetParam().make();
    // The process id keeps two test runs on the same keyring from touching each other's items.
    prefix = "NIVORA-e2e/store-test-" + std::to_string(::getpid()) + "/";
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, and then no store was made.
    if (!store) return;
    // Removing a key that was not written succeeds, so the whole list is tried after each test. A
    // key used by a new test has to be added here, or it stays in the keyring.
    for (const char* key : {"a", "empty", "cyrillic", "broken", "never"}) (void)store->remove(prefix + key);
  }

  std::shared_ptr<platform::SecretStore> store;
  std::string prefix;
};

TEST_P(SecretStoreTable, RoundTrips) {
  const std::pair<const char*, std::string> cases[] = {
      {"a", "token-123"},
      {"empty", ""},
      {"cyrillic", "пароль от почты ✓"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store->write(prefix + key, value).has_value());
    auto read = store->read(prefix + key);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The outer result tells failure from success, the inner optional a stored secret from a
    // missing one.
    EXPECT_EQ(*read, std::optional<std::string>(value));
  }
  ASSERT_TRUE(store->write(prefix + "a", "replaced").has_value());
  EXPECT_EQ(store->read(prefix + "a").value(), std::optional<std::string>("replaced"));
}

TEST_P(SecretStoreTable, NeverWrittenIsNoneAndDeletingTwiceSucceeds) {
  EXPECT_EQ(store->read(prefix + "never").value(), std::nullopt);
  ASSERT_TRUE(store->write(prefix + "a", "x").has_value());
  EXPECT_TRUE(store->remove(prefix + "a").has_value());
  EXPECT_TRUE(store->remove(prefix + "a").has_value());
  EXPECT_EQ(store->read(prefix + "a").value(), std::nullopt);
}

TEST_P(SecretStoreTable, NonUtf8BytesAreAnErrorNotAMissingSecret) {
  // The four bytes are "o", "k", 0xff and 0xfe. Index 2 is the first bad one, and 0xff can't start
  // any UTF-8 sequence, so the error names 1 byte from index 2.
  GetParam().raw(store)(prefix + "broken", std::string("ok\xff\xfe", 4));
  auto read = store->read(prefix + "broken");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_P(SecretStoreTable, NamesAreExact) {
  ASSERT_TRUE(store->write(prefix + "a", "x").has_value());
  // Neither another letter case nor the bare prefix of a stored name may find the secret.
  EXPECT_EQ(store->read(prefix + "A").value(), std::nullopt);
  EXPECT_EQ(store->read(prefix).value(), std::nullopt);
}

// The label becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stores, SecretStoreTable,
    ::testing::Values(StoreUnderTest{"fake", [] { return std::make_shared<platform::FakeSecretStore>(); },
                                     [](std::shared_ptr<platform::SecretStore> s) -> RawWriter {
                                       // Captures the shared pointer by value, so the writer keeps
                                       // the store alive.
                                       return [s](const std::string& name, const std::string& bytes) {
                                         std::static_pointer_cast<platform::FakeSecretStore>(s)->raw_write(name, bytes);
                                       };
                                     },
                                     false},
                      StoreUnderTest{"libsecret", [] { return platform::create_libsecret_store(); },
                                     [](std::shared_ptr<platform::SecretStore>) -> RawWriter {
                                       return [](const std::string& name, const std::string& bytes) {
                                         // A failed ASSERT returns from this lambda only; the test
                                         // body carries on with its read.
                                         ASSERT_EQ(test::secret_service_raw_write(name, bytes), "");
                                       };
                                     },
                                     true}),
    [](const auto& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace nivora
