// URL parsing after the WHATWG URL Standard for absolute URLs: scheme, the authority of special
// schemes with IDNA hosts, percent-encoding of paths, queries and fragments, opaque paths otherwise.
#include "src/browser/address.hpp"

#include <unicode/uidna.h>

#include <array>

#include "base/text.hpp"

namespace nivora::browser {

namespace {

// Turns address text into a ParsedUrl and decides whether the in-app browser may open it.
// parse_absolute_url cleans the text and splits off the scheme; special schemes go on to
// parse_special, which takes the authority, path, query and fragment apart and has parse_host
// normalise the host, while other schemes keep an opaque path. The serialized form is put together
// from the encoded parts, and check_browser_address returns that form, not the caller's text.
// Errors travel back as strings, and the functions share no state.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Expects a scheme already in lower case, as parse_absolute_url stores it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Ports are compared as text, so the caller must first drop leading zeros. The empty result for
// other schemes equals no written port, which means that nothing is dropped for them.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// The percent-encode sets of the standard, as predicates over a byte.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Control bytes and bytes above 0x7e are encoded in every set, so UTF-8 text is escaped byte by
// byte. '%' belongs to no set: an escape already in the input, such as "%20", stays as it is and
// does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed, and a negative value would break both the range test and the kHex index.
    // The byte 0xC3 gives the digits C and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// A domain after percent-decoding, IDNA to ASCII (UTS 46, non-transitional) and the forbidden code points.
std::expected<std::string, std::string> parse_host(std::string_view input, bool file) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 3) return std::unexpected(std::string("invalid IPv6 address"));
    for (const char c : input.substr(1, input.size() - 2)) {
      if (!(is_digit(c) || (base::ascii_lower(c) >= 'a' && base::ascii_lower(c) <= 'f') || c == ':' || c == '.')) {
        return std::unexpected(std::string("invalid IPv6 address"));
      }
    }
    // The brackets stay part of the host: "[::AB]" becomes "[::ab]", ready to go into the
    // serialized URL.
    return base::ascii_lower(input);
  }
  // Decoding comes before the character check below, so an escape cannot hide a delimiter: "a%2Fb"
  // turns into "a/b" and is refused, while "%65xample.com" becomes "example.com".
  const std::string decoded = base::percent_decode(input);
  bool ascii = true;
  for (const char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string host;
  if (ascii) {
    host = base::ascii_lower(decoded);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::unexpected(std::string("invalid domain"));
    std::array<char, 1024> out{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // ICU reports faults in two places: status for the call itself and info.errors for the domain
    // name. A length that reaches the buffer size is refused too, so the assign below stays within
    // out.
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length >= static_cast<int32_t>(out.size())) {
      return std::unexpected(std::string("invalid international domain name"));
    }
    host.assign(out.data(), static_cast<std::size_t>(length));
  }
  if (host.empty() && !file) return std::unexpected(std::string("empty host"));
  // The check runs on the converted host, so it also covers characters that come out of the IDNA
  // mapping.
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  return host;
}

// The rest of a special URL after "scheme:": authority, path, query and fragment.
std::expected<ParsedUrl, std::string> parse_special(ParsedUrl url, std::string_view rest) {
  const bool file = url.scheme == "file";
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::string_view authority;
  bool has_authority = true;
  if (file) {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
    } else {
      has_authority = false;
    }
  } else {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  std::string userinfo;
  // The last '@' ends the credentials: "a@b@host" gives the userinfo "a%40b" and the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (file) return std::unexpected(std::string("credentials in a file URL"));
    userinfo = encode(authority.substr(0, at), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::string port;
  // An IPv6 host has colons of its own, so the search starts at the closing bracket: in
  // "[::1]:8080" it finds index 5.
  const std::size_t colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.rfind(':');
  if (colon != std::string_view::npos) {
    if (file) return std::unexpected(std::string("port in a file URL"));
    host_text = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    for (const char c : digits) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
    }
    // A colon with nothing after it counts as no port.
    if (!digits.empty()) {
      std::size_t value = 0;
      for (const char c : digits) {
        value = value * 10 + static_cast<std::size_t>(c - '0');
        // Testing after every digit stops a long number before it can overflow. "65536" fails at
        // its last digit, and "0443" becomes 443, which https then drops as its default.
        if (value > 65535) return std::unexpected(std::string("port number out of range"));
      }
      port = std::to_string(value);
      if (port == default_port(url.scheme)) port.clear();
    }
  }
  if (!userinfo.empty() && host_text.empty()) return std::unexpected(std::string("credentials without a host"));
  auto host = parse_host(host_text, file);
  if (!host) return std::unexpected(host.error());
  url.host = *host;
  if (file && url.host == "localhost") url.host.clear();

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  std::string path(rest.substr(0, path_end));
  // Backslashes act as slashes in the path only; the query and fragment, still in rest, keep
  // theirs.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  url.path = encode(path, EncodeSet::path);
  rest.remove_prefix(path_end);

  url.serialized = url.scheme + "://";
  if (!userinfo.empty()) url.serialized += userinfo + "@";
  url.serialized += url.host;
  if (!port.empty()) url.serialized += ":" + port;
  url.serialized += url.path;
  if (rest.starts_with('?')) {
    const std::size_t hash = rest.find('#');
    // rest still starts with '?', hence the minus one: in "?a=1#x" the hash is at 4, and substr(1,
    // 3) yields "a=1".
    url.serialized += "?" + encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                   EncodeSet::special_query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) url.serialized += "#" + encode(rest.substr(1), EncodeSet::fragment);
  return url;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks may sit in the middle of the text, so a trimmed view is not enough and a
  // copy is built.
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(std::string("relative URL without a base"));
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl url;
  url.scheme = base::ascii_lower(std::string_view(input).substr(0, colon));
  // rest is a view into input, so input must stay alive and unchanged until the parse is over.
  const std::string_view rest = std::string_view(input).substr(colon + 1);
  if (is_special(url.scheme)) return parse_special(std::move(url), rest);
  // Other schemes keep what follows the scheme, their path opaque; the fragment gets its own encoding.
  const std::size_t hash = rest.find('#');
  // Without a '#', hash is npos and substr takes the whole rest.
  url.path = encode(rest.substr(0, hash), EncodeSet::c0_control);
  url.serialized = url.scheme + ":" + url.path;
  if (hash != std::string_view::npos) url.serialized += "#" + encode(rest.substr(hash + 1), EncodeSet::fragment);
  return url;
}

std::expected<std::string, std::string> check_browser_address(const std::string& address, bool allow_blank) {
  auto url = parse_absolute_url(address);
  if (!url) return std::unexpected("Некорректный адрес " + address + ": " + url.error());
  if (url->scheme == "http" || url->scheme == "https") return url->serialized;
  // The whole serialized text is compared: "ABOUT:blank" passes because the scheme was lowered,
  // while "about:blank#a" is refused.
  if (url->scheme == "about" && allow_blank && url->serialized == "about:blank") return url->serialized;
  // Local files stay shut: a page opened there would read the computer's files past the work folder's
  // guard and the permission cards; the app's own scheme and every other one stay shut as well.
  return std::unexpected(std::string(kUnsupportedScheme));
}

std::string page_not_loaded(const std::string& address, const std::string& reason) {
  return "Не удалось открыть " + address + ": страница не загрузилась (" + reason + ")";
}

}  // namespace nivora::browser
