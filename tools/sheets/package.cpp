// ZIP package parts through libzip, with every read held to a byte limit.
#include "tools/sheets/package.hpp"

#include <zip.h>

#include <algorithm>

namespace nivora::tools::sheets {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string too_large(std::string_view name) {
  return "ZipError: часть " + std::string(name) + " распаковывается в слишком большой объём";
}

}  // namespace

std::expected<ZipPackage, std::string> ZipPackage::open(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected("ZipError: " + text);
  }
  ZipPackage package;
  package.archive_ = std::shared_ptr<zip>(archive, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  package.names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    package.names_.emplace_back(name != nullptr ? name : "");
  }
  return package;
}

std::optional<std::uint64_t> ZipPackage::find(std::string_view name) const {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (iequal(names_[i], name)) return i;
  return std::nullopt;
}

std::expected<std::string, std::string> ZipPackage::read(std::string_view name, std::uint64_t limit) const {
  auto source = stream(name, limit);
  if (!source) return std::unexpected(source.error());
  std::string out;
  std::size_t filled = 0;
  zip_stat_t st;
  if (const auto index = find(name); index && zip_stat_index(archive_.get(), *index, 0, &st) == 0 &&
                                     (st.valid & ZIP_STAT_SIZE) != 0 && st.size <= limit)
    // Read in place without zero-filling first; one spare byte sees the end.
    out.resize_and_overwrite(static_cast<std::size_t>(st.size) + 1, [](char*, std::size_t n) { return n; });
  while (true) {
    if (filled == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    auto got = (*source)(out.data() + filled, out.size() - filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  return out;
}

std::expected<XmlSource, std::string> ZipPackage::stream(std::string_view name, std::uint64_t limit) const {
  const auto index = find(name);
  if (!index) return std::unexpected("ZipError: в пакете нет части " + std::string(name));
  zip_file_t* file = zip_fopen_index(archive_.get(), *index, 0);
  if (file == nullptr) return std::unexpected("ZipError: " + std::string(zip_strerror(archive_.get())));
  auto handle = std::shared_ptr<zip_file_t>(file, [](zip_file_t* f) { zip_fclose(f); });
  auto archive = archive_;
  auto total = std::make_shared<std::uint64_t>(0);
  std::string part(name);
  return XmlSource([handle, archive, total, limit, part](char* buffer, std::size_t capacity)
                       -> std::expected<std::size_t, std::string> {
    const zip_int64_t n = zip_fread(handle.get(), buffer, capacity);
    if (n < 0) return std::unexpected("ZipError: " + std::string(zip_file_strerror(handle.get())));
    *total += static_cast<std::uint64_t>(n);
    if (*total > limit) return std::unexpected(too_large(part));
    return static_cast<std::size_t>(n);
  });
}

std::string resolve_part_name(std::string_view base, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                : std::string(base) + std::string(target);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(pos, end - pos);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

std::expected<std::vector<Relationship>, std::string> read_relationships(const ZipPackage& package,
                                                                        std::string_view rels_part,
                                                                        std::string_view base) {
  std::vector<Relationship> out;
  if (!package.has(rels_part)) return out;
  auto text = package.read(rels_part);
  if (!text) return std::unexpected(text.error());
  XmlReader xml(*text);
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == XmlReader::Event::Done) break;
    if (*e != XmlReader::Event::Start || xml.local_name() != "Relationship") continue;
    auto id = xml.attr("Id");
    auto target = xml.attr("Target");
    if (!id || !target) continue;
    Relationship rel;
    rel.id = std::move(*id);
    rel.type = xml.attr("Type").value_or("");
    rel.external = xml.attr("TargetMode").value_or("") == "External";
    rel.target = rel.external ? std::move(*target) : resolve_part_name(base, *target);
    out.push_back(std::move(rel));
  }
  return out;
}

}  // namespace nivora::tools::sheets
