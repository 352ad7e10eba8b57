// IMAP response reading and parsing with size caps; modified UTF-7 names; INTERNALDATE.
#include "src/integrations/mail/net/imap_response.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::mail {

namespace {

// Reads IMAP responses from a buffered stream and turns them into typed values in two stages.
// read_raw_response() gathers the lines of one response and lifts each literal out of the text,
// leaving a NUL byte in its place. Parser then walks that text from left to right and takes the
// next literal at each NUL, so both must stay in the same order. Sizes and the number of literals
// are limited while reading, the number of values and their depth while parsing. The decoders for
// mailbox names and dates at the end work on single strings and share no state with the rest.
bool iequals(std::string_view a, std::string_view b) {
  return base::ascii_iequals(a, b);
}

// The literal announced at the end of a line: "{N}" or "{N+}".
std::optional<std::size_t> trailing_literal(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "BODY[] {42}" the brace is at 7 and the size is 11, so two characters from position 8 are
  // taken: 42.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Braces without a usable number are ordinary text, not an error, and the line then ends the
  // response.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Good for one run() only, as the position and the counters are never reset. It holds references
// to the raw response and the limits, so both must outlive it.
class Parser {
 public:
  // With `movable` (the literals of `raw` itself), the literals are moved into the values, not copied.
  Parser(const RawResponse& raw, std::vector<std::string>* movable, const ResponseLimits& limits)
      : raw_(raw), movable_(movable), text_(raw.text), limits_(limits) {}

  std::expected<ImapResponse, std::string> run() {
    ImapResponse response;
    if (text_.starts_with("+")) {
      response.type = ImapResponse::Type::continuation;
      pos_ = 1;
      skip_spaces();
      response.text = std::string(text_.substr(pos_));
      return response;
    }
    if (text_.starts_with("* ")) {
      response.type = ImapResponse::Type::untagged;
      pos_ = 2;
    } else {
      const auto space = text_.find(' ');
      if (space == 0 || space == std::string_view::npos) return fail("no tag");
      response.type = ImapResponse::Type::tagged;
      response.tag = std::string(text_.substr(0, space));
      if (response.tag.find('\0') != std::string::npos) return fail("literal in tag");
      pos_ = space + 1;
    }
    // A status response: OK, NO, BAD, BYE or PREAUTH, an optional [code], then text.
    const std::size_t word_end = std::min(text_.find(' ', pos_), text_.size());
    const std::string_view word = text_.substr(pos_, word_end - pos_);
    for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
      if (iequals(word, status)) {
        // The table's upper-case spelling is stored, so callers can compare with "OK" whatever
        // case the server used.
        response.status = std::string(status);
        pos_ = word_end;
        skip_spaces();
        if (pos_ < text_.size() && text_[pos_] == '[') {
          const auto close = find_bracket_end(pos_);
          if (!close) return fail("unclosed response code");
          // For "* OK [UIDNEXT 5] ready" the code becomes UIDNEXT 5 and the text becomes ready.
          response.code = std::string(text_.substr(pos_ + 1, *close - pos_ - 1));
          pos_ = *close + 1;
          skip_spaces();
        }
        response.text = std::string(text_.substr(pos_));
        // Literals in a status response are not kept; their NUL markers turn into blanks.
        std::replace(response.text.begin(), response.text.end(), '\0', ' ');
        std::replace(response.code.begin(), response.code.end(), '\0', ' ');
        return response;
      }
    }
    // Past this point there is only untagged data such as "* 5 EXISTS", whose first word is no
    // status.
    if (response.type == ImapResponse::Type::tagged) return fail("tagged response without status");
    reserve_flat_values(response.values);
    while (true) {
      skip_spaces();
      if (pos_ >= text_.size()) break;
      auto value = parse_value(0);
      if (!value) return std::unexpected(value.error());
      response.values.push_back(std::move(*value));
    }
    return response;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected("response error: " + std::string(what));
  }
  void skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // A response of plain atoms only (a SEARCH result of thousands of numbers) gets its list sized
  // once, for exactly as many values as it has words; any other shape grows as it is read.
  void reserve_flat_values(std::vector<ImapValue>& values) const {
    const std::string_view rest = text_.substr(pos_);
    // The length is given because the set itself contains a NUL, where a plain C string would end.
    if (rest.find_first_of(std::string_view("([\"\0", 4)) != std::string_view::npos) return;
    std::size_t words = 0;
    bool in_word = false;
    for (const char c : rest) {
      if (c == ' ') {
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        ++words;
      }
    }
    // "SEARCH 4 7 9" reserves four places. The cap avoids reserving more than parse_value() would
    // accept.
    values.reserve(std::min(words, limits_.max_values));
  }
  // The position of the "]" that closes the "[" at `open`, with nested brackets.
  std::optional<std::size_t> find_bracket_end(std::size_t open) const {
    int depth = 0;
    for (std::size_t i = open; i < text_.size(); ++i) {
      if (text_[i] == '[') ++depth;
      if (text_[i] == ']' && --depth == 0) return i;
    }
    return std::nullopt;
  }

  // Reads the value at pos_ and leaves pos_ just behind it. The caller must have skipped blanks
  // and made sure that text is left. Lists and their items count alike towards the limit, so "((1
  // 2) 3)" uses five values.
  std::expected<ImapValue, std::string> parse_value(std::size_t depth) {
    if (++values_ > limits_.max_values) return fail("too many values");
    ImapValue value;
    const char c = text_[pos_];
    if (c == '(') {
      // Each open parenthesis is one level of recursion, so this bounds the call stack. With
      // max_depth 2, two nested lists pass and a third fails.
      if (depth + 1 > limits_.max_depth) return fail("lists nested too deep");
      ++pos_;
      value.kind = ImapValue::Kind::list;
      while (true) {
        skip_spaces();
        if (pos_ >= text_.size()) return fail("unclosed list");
        if (text_[pos_] == ')') {
          ++pos_;
          return value;
        }
        auto item = parse_value(depth + 1);
        if (!item) return std::unexpected(item.error());
        value.items.push_back(std::move(*item));
      }
    }
    if (c == ')') return fail("unexpected )");
    if (c == '"') {
      ++pos_;
      value.kind = ImapValue::Kind::string;
      while (true) {
        if (pos_ >= text_.size()) return fail("unclosed string");
        char ch = text_[pos_++];
        if (ch == '"') return value;
        if (ch == '\\') {
          if (pos_ >= text_.size()) return fail("unclosed string");
          ch = text_[pos_++];
        }
        // Taking the marker as text would leave its literal unread and hand it to the next value
        // that expects one.
        if (ch == '\0') return fail("literal inside a quoted string");
        value.text.push_back(ch);
      }
    }
    if (c == '\0') {
      ++pos_;
      if (literal_ >= raw_.literals.size()) return fail("literal missing");
      value.kind = ImapValue::Kind::string;
      if (movable_ != nullptr) {
        // Moving empties the string but keeps its place in the vector, so the index and the size
        // check above stay valid.
        value.text = std::move((*movable_)[literal_++]);
      } else {
        value.text = raw_.literals[literal_++];
      }
      return value;
    }
    // An atom; a "[...]" section inside it may hold blanks and parentheses (BODY[HEADER.FIELDS (A B)]).
    const std::size_t start = pos_;
    // Blanks and the other characters that end an atom were dealt with before this point, so at
    // least one character is consumed and the loop in run() makes progress.
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch == ' ' || ch == '(' || ch == ')' || ch == '\0' || ch == '"') break;
      if (ch == '[') {
        const auto close = find_bracket_end(pos_);
        if (!close) return fail("unclosed section");
        pos_ = *close + 1;
        continue;
      }
      ++pos_;
    }
    value.text = std::string(text_.substr(start, pos_ - start));
    // Only the jump over a bracketed section can let a NUL through, as the loop stops at one
    // anywhere else.
    if (value.text.find('\0') != std::string::npos) return fail("literal inside an atom");
    // Only the bare word becomes nil; a quoted "NIL" was returned above as a string.
    value.kind = iequals(value.text, "NIL") ? ImapValue::Kind::nil : ImapValue::Kind::atom;
    if (value.kind == ImapValue::Kind::nil) value.text.clear();
    return value;
  }

  const RawResponse& raw_;
  std::vector<std::string>* movable_;
  std::string_view text_;
  const ResponseLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t literal_ = 0;
  std::size_t values_ = 0;
};

// Feeds a BufferedReader from memory. The bytes are only viewed, so they must outlive the stream;
// once they are used up, reads return 0.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size) override {
    const std::size_t take = std::min(size, bytes_.size());
    std::memcpy(buffer, bytes_.data(), take);
    bytes_.remove_prefix(take);
    return take;
  }
  std::expected<void, std::string> write_all(std::string_view) override { return {}; }

 private:
  std::string_view bytes_;
};

}  // namespace

// The kind is compared too, so a quoted string or literal with the same letters doesn't match.
bool ImapValue::is_atom(std::string_view word) const {
  return kind == Kind::atom && iequals(text, word);
}

std::expected<RawResponse, std::string> read_raw_response(BufferedReader& reader, const ResponseLimits& limits,
                                                          const LiteralReader* literal_reader) {
  RawResponse raw;
  std::size_t total = 0;
  while (true) {
    auto line = reader.read_line(limits.max_line);
    if (!line) return std::unexpected(line.error());
    // NUL is reserved as the literal marker, so one sent by the server would be mistaken for a
    // literal by the parser.
    if (line->find('\0') != std::string::npos) return std::unexpected(std::string("response error: NUL byte"));
    total += line->size();
    if (total > limits.max_total) return std::unexpected(std::string("response error: response too large"));
    const auto literal = trailing_literal(*line);
    if (!literal) {
      raw.text += *line;
      return raw;
    }
    // This comes before the reserve below, so an oversized announcement costs no memory.
    if (*literal > limits.max_literal) return std::unexpected(std::string("response error: literal too large"));
    if (raw.literals.size() >= limits.max_literals)
      return std::unexpected(std::string("response error: too many literals"));
    total += *literal;
    if (total > limits.max_total) return std::unexpected(std::string("response error: response too large"));
    // The announcement gives way to the marker: "* 1 FETCH (BODY[] {5}", the bytes hello and a
    // line ")" become one text with a NUL before the parenthesis, and hello is the first literal.
    raw.text.append(*line, 0, line->rfind('{'));
    raw.text.push_back('\0');
    std::string bytes;
    bytes.reserve(*literal);
    if (auto read = reader.read_exact(*literal, bytes, literal_reader); !read) return std::unexpected(read.error());
    raw.literals.push_back(std::move(bytes));
  }
}

std::expected<ImapResponse, std::string> parse_response(const RawResponse& raw, const ResponseLimits& limits) {
  return Parser(raw, nullptr, limits).run();
}

std::expected<ImapResponse, std::string> parse_response(RawResponse&& raw, const ResponseLimits& limits) {
  return Parser(raw, &raw.literals, limits).run();
}

std::vector<std::expected<ImapResponse, std::string>> parse_all_responses(std::string_view bytes,
                                                                          const ResponseLimits& limits) {
  MemoryStream stream(bytes);
  BufferedReader reader(stream);
  std::vector<std::expected<ImapResponse, std::string>> out;
  while (true) {
    auto raw = read_raw_response(reader, limits);
    // End of data and a broken limit both stop the loop, and neither is reported. A response that
    // reads but doesn't parse is kept as an error, and reading goes on with the next.
    if (!raw) break;
    out.push_back(parse_response(*raw, limits));
  }
  return out;
}

// A malformed name comes back whole and unchanged, never half decoded.
std::string decode_modified_utf7(std::string_view name) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::size_t i = 0;
  auto append_utf8 = [&out](char32_t c) { out += base::utf8_encode(std::u32string(1, c)); };
  while (i < name.size()) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::string(name);
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    std::vector<char16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      const auto index = kAlphabet.find(name[k]);
      if (index == std::string_view::npos) return std::string(name);
      // Each letter adds six bits, and a unit is cut off once sixteen are there. In "&AOk-" the
      // indexes 0, 14 and 36 make 932 in 18 bits; shifted right by 2 that is 233, the code of é.
      // Older bits left above the unit are masked away.
      bits = (bits << 6) | static_cast<std::uint32_t>(index);
      count += 6;
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
      }
    }
    // "&AA-" holds only twelve bits, too few for one unit.
    if (units.empty()) return std::string(name);
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t unit = units[k];
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::string(name);
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment also steps
        // over the low half, so it isn't visited again.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (units[++k] - 0xDC00);
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return std::string(name);
      }
      append_utf8(unit);
    }
    i = end + 1;
  }
  return out;
}

// " 7-Feb-2024 09:05:03 +0530" becomes "2024-02-07T09:05:03+05:30".
std::optional<std::string> internal_date_rfc3339(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly space-padded.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  char month_text[4] = {};
  char sign = 0;
  // All eight fields must convert. The copy into a string supplies the terminating NUL that sscanf
  // needs and a view doesn't promise.
  if (std::sscanf(std::string(text).c_str(), "%d-%3c-%d %d:%d:%d %c%4d", &day, month_text, &year, &hour, &minute,
                  &second, &sign, &zone) != 8) {
    return std::nullopt;
  }
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    if (iequals(std::string_view(month_text, 3), kMonths[m])) month = m + 1;
  }
  if (month == 0 || (sign != '+' && sign != '-') || day < 1 || day > 31 || year < 0 || year > 9999) return std::nullopt;
  char out[128];
  const int zh = zone / 100, zm = zone % 100;
  // Both +0000 and -0000 end up as Z. Otherwise 0530 has been read as the decimal number 530 and
  // splits into 5 and 30.
  if (zh == 0 && zm == 0) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour, minute, second,
                  sign, zh, zm);
  }
  return std::string(out);
}

}  // namespace nivora::mail
