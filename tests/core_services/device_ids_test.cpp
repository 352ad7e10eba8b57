// Device id file cases, the process-lifetime id when it cannot be stored, and the hardware id digest.
#include <gtest/gtest.h>

#include <regex>

#include "src/core_services/device_ids.hpp"
#include "tests/core_services/temp_home.hpp"

namespace nivora::core_services {
namespace {

// Exercises the ids that identify a device, with their files in a temp home.
// load_or_create_device_id returns a usable stored id or stores a fresh UUID.
// read_or_create_id_file does this for a given path, and keeps the id in memory under a slot name
// when it cannot be written. hardware_id hashes the first usable machine id among its sources, or
// else an id stored in the data folder.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class DeviceIdTest : public test::TempHomeTest {};

// The file must hold exactly the id, with no temporary file left beside it, and a second call must
// return the stored id instead of making another.
TEST_F(DeviceIdTest, MissingFileGetsAFreshUuidStoredWithoutLineEnd) {
  const std::string id = load_or_create_device_id();
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(read(data_file("device-id")), id);
  EXPECT_FALSE(std::filesystem::exists(data_file("device-id.tmp")));
  EXPECT_EQ(load_or_create_device_id(), id);
}

// Blanks around an id are trimmed for use, but the file keeps them. The length limit is inclusive:
// 128 characters are used, 129 are replaced. A blank or line break inside the id, or characters
// outside ASCII, also lead to a fresh UUID.
TEST_F(DeviceIdTest, StoredFileCases) {
  struct Case {
    std::string content;
    std::optional<std::string> used;  // nothing: a fresh UUID replaces the content
  };
  const std::string longest(128, 'a');
  const Case cases[] = {
      {" 3f1c0a7e-0000-4000-8000-00000000abcd \r\n", "3f1c0a7e-0000-4000-8000-00000000abcd"},
      {"not-a-uuid_but.a.token", "not-a-uuid_but.a.token"},
      {longest, longest},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {std::string(129, 'a'), std::nullopt},
      {"id\r\nX-Injected: 1", std::nullopt},
      {"two words", std::nullopt},
      {"устройство", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(data_file("device-id"), c.content);
    const std::string id = load_or_create_device_id();
    if (c.used) {
      EXPECT_EQ(id, *c.used);
      EXPECT_EQ(read(data_file("device-id")), c.content) << "a usable file is not rewritten";
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
      EXPECT_EQ(read(data_file("device-id")), id);
    }
  }
}

TEST_F(DeviceIdTest, AnIdThatCannotBeStoredStaysTheSameForTheProcess) {
  // The "folder" of the id file is a plain file, so neither the folder nor the file can be made.
  write(root / "blocker", "x");
  const auto path = root / "blocker" / "device-id";
  // Kept ids last as long as the process, so each test uses slot names of its own; a shared name
  // could bring in an id from another test.
  const std::string first = read_or_create_id_file(path, "unwritable-slot", StoredIdRule::token);
  EXPECT_TRUE(std::regex_match(first, kUuidV4));
  EXPECT_EQ(read_or_create_id_file(path, "unwritable-slot", StoredIdRule::token), first);
  // Without a path the slot name alone decides: the same slot repeats its id, and another slot has
  // a different one.
  EXPECT_EQ(read_or_create_id_file(std::nullopt, "no-path-slot", StoredIdRule::token),
            read_or_create_id_file(std::nullopt, "no-path-slot", StoredIdRule::token));
  EXPECT_NE(read_or_create_id_file(std::nullopt, "no-path-slot", StoredIdRule::token), first);
}

TEST_F(DeviceIdTest, AKeptIdIsStoredOnceWritingWorksAgain) {
  const auto folder = root / "later";
  write(folder, "x");  // a file where the folder should be
  const auto path = folder / "device-id";
  const std::string kept = read_or_create_id_file(path, "recovering-slot", StoredIdRule::token);
  std::filesystem::remove(folder);
  // With the blocking file gone, this call creates the folder and writes the id it had kept. A new
  // id here would change the device's identity in the middle of a run.
  EXPECT_EQ(read_or_create_id_file(path, "recovering-slot", StoredIdRule::token), kept);
  EXPECT_EQ(read(path), kept);
}

class HardwareIdTest : public test::TempHomeTest {};

TEST_F(HardwareIdTest, KnownAnswerFromTheMachineIdFile) {
  // sha256("NIVORA-HWID1:" + machine id), computed with sha256sum; it must never change.
  const std::string expected = "fe4ef27be852d6779c8c6fce234b37ff73c8c753dfc76ea864220cc63a632627";
  EXPECT_EQ(hardware_id_for("0123456789abcdef0123456789abcdef"), expected);
  write(root / "machine-id", "  0123456789abcdef0123456789abcdef\n");
  // The missing first source is skipped. The blanks and the line end around the second one are
  // trimmed before hashing, so the digest equals that of the bare id.
  EXPECT_EQ(hardware_id({root / "missing-machine-id", root / "machine-id"}), expected);
  EXPECT_FALSE(std::filesystem::exists(data_file("hardware-id"))) << "the data folder is not involved";
}

// A machine id file holding only blanks counts as missing. The fallback id goes through the same
// hash, so callers get 64 hex digits either way, and the second call finds the stored id and
// repeats the digest.
TEST_F(HardwareIdTest, BlankOrMissingMachineIdFallsBackToAStoredId) {
  write(root / "machine-id", " \n");
  const std::vector<std::filesystem::path> sources{root / "machine-id", root / "missing"};
  const std::string first = hardware_id(sources);
  EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9a-f]{64}$"))) << first;
  const auto stored = read(data_file("hardware-id"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(first, hardware_id_for(*stored));
  EXPECT_EQ(hardware_id(sources), first);
}

// This reads the machine's own sources, so only the shape and the repeat can be checked: SHA-256
// gives 256 bits, which is 64 hex digits.
TEST_F(HardwareIdTest, TheRealMachineIdGivesAStableDigest) {
  const std::string id = hardware_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(hardware_id(), id);
}

}  // namespace
}  // namespace nivora::core_services
