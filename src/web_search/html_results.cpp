// The results page parser: tag scan, result blocks, redirect links, element text and entities.
#include "src/web_search/html_results.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/model/url.hpp"

namespace nivora::web_search {
namespace {

// Turns a search results page into records of domain, snippet, title and address without building
// a document tree. parse_html_results scans the page once into a flat list of start tags, cuts
// that list into blocks at the divs of class "result", and takes one link and one snippet from
// each block. The tags hold views and offsets into the page text, so the page must outlive them,
// and html_element_text must get the same text that was scanned. Entities are decoded after the
// markup around them has been cut away, so an escaped "&lt;" cannot turn into a tag.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_alnum(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9');
}
bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Names stand without "&" and ";" and are compared case-sensitively. A name that is not listed
// stays in the text as it was written.
constexpr std::array<std::pair<std::string_view, char32_t>, 24> kEntities{{
    {"lt", U'<'},      {"gt", U'>'},      {"amp", U'&'},     {"quot", U'"'},    {"apos", U'\''},   {"nbsp", 0xA0},
    {"reg", 0xAE},     {"deg", 0xB0},     {"bull", 0x2022},  {"copy", 0xA9},    {"euro", 0x20AC},  {"hellip", 0x2026},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"trade", 0x2122}, {"times", 0xD7},   {"middot", 0xB7},
}};

// Decimal or hexadecimal: "#8212" and "#x2014" both give U+2014. The name must not be empty, since
// substr(1) would throw. Without digits, with a foreign character or with a value that is no
// character the answer is nullopt, and decode_html_entities then leaves the reference as text.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // name starts with '#'
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // One leading plus is accepted, so "#+65" reads as 65; a second one fails below as a non-digit.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit number cannot wrap, however many digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Surrogates and values above U+10FFFF are not Unicode characters and have no valid UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The emptiness test keeps a space from leading the result; text of white space alone gives an
// empty string.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (const auto& piece : base::split_unicode_space(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Matches the domain itself and its subdomains: for "duckduckgo.com" the host
// "html.duckduckgo.com" passes, while "notduckduckgo.com" fails because the character before the
// suffix is not a dot. Just the host is lowered here, so the domain must already be in lower case.
bool in_domain(const std::string& host, const std::string& domain) {
  const std::string lower = base::ascii_lower(host);
  return lower == domain ||
         (lower.size() > domain.size() && lower.ends_with(domain) && lower[lower.size() - domain.size() - 1] == '.');
}

}  // namespace

nlohmann::json page_result_json(const PageSearchResult& result) {
  return nlohmann::json{
      {"domain", result.domain}, {"snippet", result.snippet}, {"title", result.title}, {"url", result.url}};
}

// Lists start tags in page order. End tags and declarations drop out because no letter follows
// their "<".
std::vector<HtmlTag> scan_tags(std::string_view page) {
  std::vector<HtmlTag> tags;
  std::size_t at = 0;
  while (true) {
    const auto open = page.find('<', at);
    if (open == std::string_view::npos) break;
    // The whole comment is skipped, so markup inside it yields no tags. A comment that is not
    // closed ends the scan with the tags found so far.
    if (page.substr(open + 1, 3) == "!--") {
      const auto close = page.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    std::size_t name_end = open + 1;
    while (name_end < page.size() && ascii_alnum(page[name_end])) ++name_end;
    // A "<" as in "a < b" or "<3" is text. The scan moves just one character on, so a real tag
    // right behind it is still found.
    if (name_end == open + 1 || !ascii_alpha(page[open + 1])) {
      at = open + 1;
      continue;
    }
    // A ">" inside a quoted value does not close the tag: in <a title="x > y"> it is the last one
    // that does.
    std::size_t cursor = name_end;
    char quote = 0;
    for (; cursor < page.size(); ++cursor) {
      const char c = page[cursor];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // The page ended inside a tag or an open quote; the unfinished tag is dropped.
    if (cursor >= page.size()) break;
    // For <a href="x">T the name is "a", the attributes are everything between the name and ">",
    // leading space included, and end is the index of "T".
    tags.push_back(
        HtmlTag{page.substr(open + 1, name_end - open - 1), page.substr(name_end, cursor - name_end), cursor + 1});
    at = cursor + 1;
  }
  return tags;
}

// The first attribute of that name wins, compared without regard to case. Nullopt means the
// attribute is absent, while an empty view means it has no value or an empty one. The value is a
// view into the input with its entities still encoded.
std::optional<std::string_view> html_attribute_value(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  const std::size_t n = attributes.size();
  while (i < n) {
    while (i < n && (html_space(attributes[i]) || attributes[i] == '/')) ++i;
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !html_space(attributes[i]) && attributes[i] != '/' && attributes[i] != '=') ++i;
    const std::string_view attribute = attributes.substr(name_start, i - name_start);
    while (i < n && html_space(attributes[i])) ++i;
    std::string_view value;
    if (i < n && attributes[i] == '=') {
      ++i;
      while (i < n && html_space(attributes[i])) ++i;
      if (i < n && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        const std::size_t start = i;
        while (i < n && attributes[i] != quote) ++i;
        value = attributes.substr(start, i - start);
        if (i < n) ++i;
      } else {
        // An unquoted value ends at white space alone, so the slashes in href=/l/?x stay part of
        // it.
        const std::size_t start = i;
        while (i < n && !html_space(attributes[i])) ++i;
        value = attributes.substr(start, i - start);
      }
    }
    if (!attribute.empty() && base::ascii_iequals(attribute, name)) return value;
    if (attribute.empty() && i < n) ++i;  // a stray "=" or quote: step over it
  }
  return std::nullopt;
}

// Compares whole class names, case-sensitively. A tag of class "result__a" therefore does not
// count as "result", which is what lets the parser tell a block from the link inside it.
bool html_has_class(std::string_view attributes, std::string_view token) {
  auto value = html_attribute_value(attributes, "class");
  if (!value) return false;
  std::size_t i = 0;
  while (i < value->size()) {
    while (i < value->size() && html_space((*value)[i])) ++i;
    const std::size_t start = i;
    while (i < value->size() && !html_space((*value)[i])) ++i;
    if (i > start && value->substr(start, i - start) == token) return true;
  }
  return false;
}

// Decodes in one pass: "&amp;lt;" becomes "&lt;" and is not decoded a second time.
std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    // The semicolon must be among the next 12 characters, so a name has at most 11. The index
    // found counts from just after "&" and thus equals the name's length; 0 means "&;", which
    // stays text.
    const auto semicolon = text.substr(i + 1, 12).find(';');
    if (semicolon == std::string_view::npos || semicolon == 0) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semicolon);
    std::optional<char32_t> decoded;
    if (name[0] == '#') {
      decoded = numeric_reference(name);
    } else {
      for (const auto& [entity, character] : kEntities) {
        if (entity == name) decoded = character;
      }
    }
    if (!decoded) {
      // Just the "&" is copied and reading goes on behind it, so in "&x&lt;" the second reference
      // is still decoded.
      out += text[i++];
      continue;
    }
    out += base::utf8_encode(std::u32string(1, *decoded));
    // Skips "&", the name and ";": for "&lt;" the index is 2 and i grows by 4.
    i += semicolon + 2;
  }
  return out;
}

// Takes the text up to the first end tag of the same name, without counting nesting: a div's text
// ends at the first "</div>" after it. Nullopt means there is no such end tag.
std::optional<std::string> html_element_text(std::string_view page, const HtmlTag& tag) {
  std::size_t search = tag.end;
  std::size_t close = std::string_view::npos;
  while (true) {
    const auto at = page.find("</", search);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + 2 + tag.name.size();
    // The character behind the name must be white space or ">", so "</abbr>" does not close an
    // "a". The length tests come first because page[after] may lie past the end.
    if (after <= page.size() && base::ascii_iequals(page.substr(at + 2, tag.name.size()), tag.name) &&
        after < page.size() && (html_space(page[after]) || page[after] == '>')) {
      close = at;
      break;
    }
    search = at + 2;
  }
  const std::string_view inner = page.substr(tag.end, close - tag.end);
  std::string plain;
  std::size_t i = 0;
  while (i < inner.size()) {
    const auto open = inner.find('<', i);
    if (open == std::string_view::npos) {
      plain.append(inner.substr(i));
      break;
    }
    const auto end = inner.find('>', open);
    if (end == std::string_view::npos) {
      plain.append(inner.substr(i));  // a "<" without ">" stays text, with all after it
      break;
    }
    plain.append(inner.substr(i, open - i));
    std::string_view name = inner.substr(open + 1, end - open - 1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    const auto name_end = name.find_first_of(" \t\n\f\r/>");
    name = name.substr(0, name_end);
    // These tags part words on screen, so they leave a space: "a<br>b" gives "a b", while
    // "a<b>b</b>" gives "ab". Surplus spaces collapse at the end.
    static constexpr std::array<std::string_view, 7> kBreaking{"p", "div", "td", "th", "tr", "li", "br"};
    if (std::any_of(kBreaking.begin(), kBreaking.end(),
                    [&](std::string_view b) { return base::ascii_iequals(name, b); })) {
      plain += ' ';
    }
    i = end + 1;
  }
  // Decoding follows the removal of tags, so "&lt;b&gt;" survives as the text "<b>". Collapsing
  // comes last to catch white space that came from references too.
  return collapse_whitespace(decode_html_entities(plain));
}

std::string url_domain(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The path, query and fragment go first, so an "@" or ":" in them is not taken for user
  // information or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && colon != 0) {
    const std::string_view port = rest.substr(colon + 1);
    // "example.com:8080" loses its port, but "[::1]" stays whole because "1]" after the last colon
    // is not a number.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      rest = rest.substr(0, colon);
  }
  return std::string(rest);
}

std::expected<std::vector<PageSearchResult>, std::string> parse_html_results(std::uint16_t status,
                                                                             std::string_view page, std::size_t count,
                                                                             const std::string& page_url) {
  if (status == 202) return std::unexpected(std::string("проверка на робота (HTTP 202)"));
  if (status != 200) return std::unexpected("HTTP " + std::to_string(status));

  std::string own_domain;
  if (auto address = model::parse_url(page_url)) {
    const std::string host = base::ascii_lower(address->host);
    // Drops the first label: "html.duckduckgo.com" gives "duckduckgo.com", so sibling hosts count
    // as the page's own. A host without a dot is kept whole.
    const auto dot = host.find('.');
    own_domain = dot == std::string::npos ? host : host.substr(dot + 1);
  }

  const auto tags = scan_tags(page);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (base::ascii_iequals(tags[i].name, "div") && html_has_class(tags[i].attributes, "result")) starts.push_back(i);
  }
  std::vector<PageSearchResult> results;
  for (std::size_t b = 0; b < starts.size() && results.size() < count; ++b) {
    const std::size_t first = starts[b] + 1;
    // A block reaches up to the next block's start tag, or to the last tag of the page; its
    // closing div is not looked for.
    const std::size_t last = b + 1 < starts.size() ? starts[b + 1] : tags.size();
    const HtmlTag& start = tags[starts[b]];
    bool advert = false;
    if (auto classes = html_attribute_value(start.attributes, "class")) {
      for (const auto& token : base::split_unicode_space(*classes)) {
        if (token.starts_with("result--ad")) advert = true;
      }
    }
    if (advert || first >= last) continue;
    const HtmlTag* link = nullptr;
    for (std::size_t i = first; i < last && link == nullptr; ++i) {
      if (base::ascii_iequals(tags[i].name, "a") && html_has_class(tags[i].attributes, "result__a")) link = &tags[i];
    }
    if (link == nullptr) continue;
    auto href_raw = html_attribute_value(link->attributes, "href");
    if (!href_raw) continue;
    // Entities must be decoded before the address is parsed: an "&amp;" left in the query would
    // spoil the names of its parameters.
    const std::string href = std::string(base::trim_unicode_space(decode_html_entities(*href_raw)));
    auto resolved = model::parse_url(href, &page_url);
    if (!resolved) continue;
    std::string target;
    // A link to the page's own domain is useful just as a "/l/" redirect that carries the real
    // address in "uddg"; other own links are dropped.
    if (in_domain(resolved->host, own_domain)) {
      if (!resolved->path.starts_with("/l/") || !resolved->query) continue;
      std::optional<std::string> uddg;
      std::string_view query = *resolved->query;
      while (!query.empty() && !uddg) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (model::form_decode(pair.substr(0, eq)) == "uddg") {
          uddg = eq == std::string_view::npos ? std::string() : model::form_decode(pair.substr(eq + 1));
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      }
      if (!uddg) continue;
      target = *uddg;
    } else if (href.starts_with("http://") || href.starts_with("https://")) {
      target = href;
    } else {
      // Relative forms such as "//a.org/x" need the address completed from the page's own.
      target = resolved->full;
    }
    // A redirect's target can hold anything, so it is parsed afresh; other schemes and addresses
    // leading back to the own domain are dropped.
    auto checked = model::parse_url(target);
    if (!checked || (checked->scheme != "http" && checked->scheme != "https") || in_domain(checked->host, own_domain)) {
      continue;
    }
    auto title = html_element_text(page, *link);
    // A result needs a title, while a missing snippet just stays empty.
    if (!title || title->empty()) continue;
    std::string snippet;
    for (std::size_t i = first; i < last; ++i) {
      if (html_has_class(tags[i].attributes, "result__snippet")) {
        snippet = html_element_text(page, tags[i]).value_or("");
        break;
      }
    }
    results.push_back(PageSearchResult{url_domain(target), std::move(snippet), std::move(*title), target});
  }
  // The word counts as a sign of a bot check just when nothing was found, since a real result may
  // contain it.
  if (results.empty() && page.find("anomaly") != std::string_view::npos) {
    return std::unexpected(std::string("проверка на робота"));
  }
  return results;
}

}  // namespace nivora::web_search
