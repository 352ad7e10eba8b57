// Results of the public HTML search page, pulled out by a small tag scanner of our own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::web_search {

struct PageSearchResult {
  std::string domain;
  std::string snippet;
  std::string title;
  std::string url;
  bool operator==(const PageSearchResult&) const = default;
};

[[nodiscard]] nlohmann::json page_result_json(const PageSearchResult& result);

struct HtmlTag {
  std::string_view name;
  std::string_view attributes;
  std::size_t end = 0;  // just after the tag's ">"
};

[[nodiscard]] std::vector<HtmlTag> scan_tags(std::string_view page);
[[nodiscard]] std::optional<std::string_view> html_attribute_value(std::string_view attributes, std::string_view name);
[[nodiscard]] bool html_has_class(std::string_view attributes, std::string_view token);
[[nodiscard]] std::optional<std::string> html_element_text(std::string_view page, const HtmlTag& tag);
[[nodiscard]] std::string decode_html_entities(std::string_view text);
// The host part of a result address: no scheme, path, user information or numeric port.
[[nodiscard]] std::string url_domain(std::string_view url);

// Status 200: up to `count` results (maybe none); 202 and other statuses, or a bot check: the reason.
// `page_url` is the results page's address, against which links are resolved.
[[nodiscard]] std::expected<std::vector<PageSearchResult>, std::string> parse_html_results(std::uint16_t status,
                                                                                           std::string_view page,
                                                                                           std::size_t count,
                                                                                           const std::string& page_url);

}  // namespace nivora::web_search
