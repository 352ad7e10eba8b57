// The results page parser on small pages: blocks, links, text, entities, domains, bot checks.
#include <gtest/gtest.h>

#include "src/web_search/html_results.hpp"

namespace nivora::web_search {
namespace {

// Small hand-written pages go through the results parser together with this address, which stands
// for the page itself. The first tests cover the whole path from status and HTML to a list of
// results or a reason for refusal. The later ones call the pieces directly: domain extraction,
// entity decoding, attribute lookup and tag scanning.
const std::string kPage = "https://html.search.example/html/";

// Title and snippet go in unescaped, so callers can pass entities and tags for the parser to deal
// with. An empty snippet leaves its link out altogether.
std::string block(const std::string& classes, const std::string& href, const std::string& title,
                  const std::string& snippet = "") {
  std::string html = "<div class=\"" + classes + "\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + href +
                     "\">" + title + "</a></h2>";
  if (!snippet.empty()) html += "<a class=\"result__snippet\" href=\"x\">" + snippet + "</a>";
  return html + "</div>\n";
}

TEST(HtmlResults, ExtractsRedirectAndDirectLinksAndSkipsBadBlocks) {
  // Only the redirect and the direct link survive. The commented-out block, the advert class, the
  // site's own path, the ftp link and the link without href must each yield nothing.
  const std::string page =
      "<!DOCTYPE html><html><!-- <div class=\"result\"> in a comment --><body>" +
      block("result results_links", "//search.example/l/?kh=-1&amp;uddg=https%3A%2F%2Fexample.org%2Fa%3Fq%3D1%26r%3D2",
            "Example &amp; <b>bold</b>", "first<br>second") +
      block("result result--ad", "https://ads.example.com/", "Advert") + block("result", "/settings", "Own page") +
      block("result", "ftp://files.example.com/x", "Ftp") +
      block("result", " https://site.example.net/p?a=1&amp;b=2 ", "Direct &laquo;x&raquo;", "plain") +
      "<div class=\"result\"><a class=\"result__a\">no href</a></div>" + "</body></html>";
  auto results = parse_html_results(200, page, 10, kPage);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  // The fields go in the order domain, snippet, title, url. The address comes from the uddg
  // parameter: first &amp; is decoded in the attribute, then the percent escapes, so
  // %3Fq%3D1%26r%3D2 becomes ?q=1&r=2. The <br> turns into a space.
  EXPECT_EQ((*results)[0],
            (PageSearchResult{"example.org", "first second", "Example & bold", "https://example.org/a?q=1&r=2"}));
  // The spaces around the href are trimmed.
  EXPECT_EQ((*results)[1],
            (PageSearchResult{"site.example.net", "plain", "Direct «x»", "https://site.example.net/p?a=1&b=2"}));
  EXPECT_EQ(
      page_result_json((*results)[1]).dump(),
      R"({"domain":"site.example.net","snippet":"plain","title":"Direct «x»","url":"https://site.example.net/p?a=1&b=2"})");
}

TEST(HtmlResults, StopsAtTheCountInPageOrder) {
  std::string page;
  for (int i = 0; i < 10; ++i)
    page += block("result", "https://r" + std::to_string(i) + ".example.com/", "R" + std::to_string(i));
  auto results = parse_html_results(200, page, 3, kPage);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[2].title, "R2");
}

TEST(HtmlResults, StatusesAndTheBotCheck) {
  // 202 is a success code, yet it counts as a bot check and not as an empty page.
  EXPECT_EQ(parse_html_results(202, "", 5, kPage).error(), "проверка на робота (HTTP 202)");
  EXPECT_EQ(parse_html_results(503, "", 5, kPage).error(), "HTTP 503");
  EXPECT_EQ(parse_html_results(200, "<form id=\"challenge\">anomaly detected</form>", 5, kPage).error(),
            "проверка на робота");
  // A page with no result blocks and no sign of a bot check is a success with an empty list, not
  // an error.
  auto empty = parse_html_results(200, "<div class=\"no-results\">Ничего</div>", 5, kPage);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(HtmlResults, Domains) {
  struct Case {
    const char* url;
    const char* domain;
  };
  // User info, a numeric port, path, query and fragment are cut off. A port that is not a number
  // stays in the domain, IPv6 brackets are kept, and text without a scheme comes back whole.
  for (const auto& c : {Case{"https://user:pw@host.example.com:8443/p?q#f", "host.example.com"},
                        Case{"http://host.example.com:abc/x", "host.example.com:abc"},
                        Case{"https://[::1]:80/", "[::1]"}, Case{"host.only", "host.only"}}) {
    EXPECT_EQ(url_domain(c.url), c.domain) << c.url;
  }
}

TEST(HtmlResults, Entities) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // Whatever cannot be decoded stays as typed: unknown names, a missing semicolon, a reference
  // without digits, the surrogate D800 and 110000, which is past the last code point 10FFFF. The
  // hex mark works in either case, and a plus sign before the digits is accepted.
  for (const auto& c :
       {Case{"a &amp; b", "a & b"}, Case{"&#1071;&#x44f;&#X44F;", "Яяя"}, Case{"&#+65;", "A"},
        Case{"&unknown; &amp", "&unknown; &amp"}, Case{"&#xD800;&#x110000;&#;", "&#xD800;&#x110000;&#;"},
        Case{"&nbsp;&mdash;&hellip;", "\u00a0\u2014\u2026"}, Case{"&averyveryverylong;", "&averyveryverylong;"}}) {
    EXPECT_EQ(decode_html_entities(c.text), c.decoded) << c.text;
  }
}

TEST(HtmlResults, AttributesAndClasses) {
  const std::string_view attributes = R"( data-x='a>b' CLASS="result  result__body" href=/l/?x=1 checked)";
  EXPECT_EQ(html_attribute_value(attributes, "class"), "result  result__body");
  EXPECT_EQ(html_attribute_value(attributes, "HREF"), "/l/?x=1");
  // An attribute without a value gives an empty string, while a missing one gives no value at all.
  EXPECT_EQ(html_attribute_value(attributes, "checked"), "");
  EXPECT_FALSE(html_attribute_value(attributes, "id"));
  EXPECT_TRUE(html_has_class(attributes, "result__body"));
  // Classes match as whole words, so a prefix is not enough.
  EXPECT_FALSE(html_has_class(attributes, "result__"));
  // The > inside quotes does not end the tag. The closing tag is not listed, and neither is the
  // tag that never ends.
  const auto tags = scan_tags(R"(<div data-x='a>b'>x</div><unterminated class="a>)");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(html_element_text(R"(<div data-x='a>b'>x</div><unterminated class="a>)", tags[0]), "x");
}

}  // namespace
}  // namespace nivora::web_search
