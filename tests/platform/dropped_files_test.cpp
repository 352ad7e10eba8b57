// A dropped uri-list: only local files become paths.
#include <gtest/gtest.h>

#include "src/platform/linux/dropped_files.hpp"

namespace nivora::platform {
namespace {

// A uri-list goes in as text and the decoded paths of its local files come out in list order.
// Lines that are comments, name another host or scheme, or decode badly are dropped one by one
// without spoiling the rest.
TEST(DroppedFiles, KeepsLocalFilesDecodedAndInOrder) {
  const std::string list =
      "# a comment\r\n"
      "file:///home/u/%D0%BE%D1%82%D1%87%D1%91%D1%82%20v2.txt\r\n"
      "file://localhost/tmp/a%25b\r\n"
      "FILE:///tmp/Upper\r\n"
      "file://server/share/x.txt\r\n"
      "https://example.com/x.txt\r\n"
      "file:///tmp/nul%00byte\r\n"
      "file:///tmp/bad%zz\r\n"
      "file:///tmp/last";
  // The localhost host and an upper-case scheme count as local, %25 becomes a plain percent sign,
  // and the last line needs no line end.
  EXPECT_EQ(local_paths_of_uri_list(list),
            (std::vector<std::string>{"/home/u/отчёт v2.txt", "/tmp/a%b", "/tmp/Upper", "/tmp/last"}));
}

TEST(DroppedFiles, NothingFromAnEmptyOrForeignList) {
  EXPECT_TRUE(local_paths_of_uri_list("").empty());
  EXPECT_TRUE(local_paths_of_uri_list("smb://host/x\nfile:relative").empty());
}

}  // namespace
}  // namespace nivora::platform
