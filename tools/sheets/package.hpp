// Reading the parts of a ZIP package (xlsx, xlsm, xlsb, ods) with bounded inflation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "tools/sheets/xml_reader.hpp"

struct zip;

namespace nivora::tools::sheets {

// Most bytes one part may inflate to: a part that tries to produce more is refused, so a small hostile file
// cannot exhaust memory or time.
inline constexpr std::uint64_t kMaxPartBytes = 1ULL << 30;
// Parts read whole into memory (workbook, relationships, styles, shared strings) are held to this.
inline constexpr std::uint64_t kMaxWholePartBytes = 512ULL << 20;

class ZipPackage {
 public:
  [[nodiscard]] static std::expected<ZipPackage, base::Failure> open(const std::filesystem::path& path);

  // Entry index by name: exact first, then without regard to ASCII letter case (part names are case-insensitive).
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return find(name).has_value(); }
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

  // The size the directory gives for a part once inflated (not to be trusted as a bound).
  [[nodiscard]] std::optional<std::uint64_t> inflated_size(std::string_view name) const;
  // The bytes a part takes in the file, packed: the evidence of how much it can plausibly hold.
  [[nodiscard]] std::optional<std::uint64_t> packed_size(std::string_view name) const;
  // The whole part, inflated; fails past `limit` bytes.
  [[nodiscard]] std::expected<std::string, base::Failure> read(std::string_view name,
                                                               std::uint64_t limit = kMaxWholePartBytes) const;
  // The part as a chunked source for the XML reader; fails past `limit` bytes.
  [[nodiscard]] std::expected<XmlSource, base::Failure> stream(std::string_view name,
                                                               std::uint64_t limit = kMaxPartBytes) const;

  [[nodiscard]] zip* handle() const { return archive_.get(); }

 private:
  std::shared_ptr<zip> archive_;
  std::uint64_t archive_bytes_ = 0;  // the size of the package file
  std::vector<std::string> names_;
};

// Relationship targets of a .rels part: Id → Target; `base` is the folder of the part the relationships
// belong to ("xl/"), so a relative target is resolved against it (".." steps included).
struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved part name, without a leading "/"
  bool external = false;
};
[[nodiscard]] std::expected<std::vector<Relationship>, base::Failure> read_relationships(const ZipPackage& package,
                                                                                         std::string_view rels_part,
                                                                                         std::string_view base);
// A relative target resolved against a folder: "worksheets/sheet1.xml" with base "xl/" → "xl/worksheets/sheet1.xml";
// a target starting with "/" is taken from the package root.
[[nodiscard]] std::string resolve_part_name(std::string_view base, std::string_view target);

}  // namespace nivora::tools::sheets
