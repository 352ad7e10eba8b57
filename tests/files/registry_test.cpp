// The file tools reached through the tool registry: reply keys and artifacts as the page sees them.
#include "tests/files/fixture.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// Calls go by tool name through library_registry(), so the checks see the JSON reply, not the C++
// result types.
class RegistryTest : public FileToolsTest {
 protected:
  // A failed call is recorded without stopping the test, because ASSERT cannot be used in a
  // function that returns a value. Callers therefore check data before they dereference it.
  ToolReply call(std::string_view name, const Json& args) {
    auto reply = library_registry().call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.error.value_or("");
    return reply;
  }
};

TEST_F(RegistryTest, WritersNameTheirFileReadersAttachNothing) {
  auto first = call("write_file", {{"path", at("a.txt").string()}, {"content", "one two"}});
  // The whole object is compared, so a backup_id key for a file that replaced nothing would fail
  // here.
  EXPECT_EQ(first.data, Json({{"path", at("a.txt").string()}}));
  ASSERT_EQ(first.artifacts.size(), 1u);
  // Comparing the dumped text also fixes the key order: kind, name, path.
  EXPECT_EQ(first.artifacts[0].dump(), R"({"kind":"file","name":"a.txt","path":")" + at("a.txt").string() + R"("})");

  auto edited = call("edit_file", {{"path", at("a.txt").string()}, {"edits", {{{"old", "one"}, {"new", "1"}}}}});
  ASSERT_TRUE(edited.data);
  EXPECT_EQ((*edited.data)["replaced"], 1);
  EXPECT_TRUE((*edited.data)["backup_id"].is_string());

  auto folder = call("create_directory", {{"path", at("made").string()}});
  EXPECT_EQ(folder.data, Json({{"path", at("made").string()}}));
  EXPECT_EQ(folder.artifacts.at(0)["kind"], "folder");

  call("create_archive", {{"destination", at("a.zip").string()}, {"paths", {at("a.txt").string()}}});
  auto extracted = call("extract_archive", {{"path", at("a.zip").string()}, {"destination", at("out").string()}});
  ASSERT_TRUE(extracted.data);
  EXPECT_EQ((*extracted.data)["files_written"], 1);
  EXPECT_EQ(extracted.artifacts.at(0)["path"], at("out").string());
  EXPECT_EQ(extracted.artifacts.at(0)["kind"], "folder");

  auto read = call("read_file", {{"path", at("out/a.txt").string()}});
  ASSERT_TRUE(read.data);
  // The text has passed through write, edit, packing and extraction, so this one value confirms
  // that the edited version was packed.
  EXPECT_EQ((*read.data)["content"], "1 two");
  EXPECT_TRUE(read.artifacts.empty());
}

}  // namespace
}  // namespace nivora::tools::files::testing
