// The streaming XML reader: a chunked buffer, tags with quoted attributes, references, nesting checks.
#include "tools/sheets/xml_reader.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace nivora::tools::sheets {
namespace {

// Turns XML bytes into Start, End and Text events, pulled one at a time through next(). At the
// unread position next() either gathers a run of text or lets read_tag() take the markup; when a
// token is cut off by the end of the chunk, it calls fill() and tries again from the token's first
// byte. Names and attributes are views into the shared buffer, which fill() moves, so callers must
// read them before the next event. Attribute values stay raw until attr() or attr_local() asks for
// them. xml_escape() is the writing counterpart of append_unescaped().
constexpr std::size_t kChunk = 1 << 20;
// No single tag or run of text may exceed this: a part that tries is malformed or hostile. Checked before the buffer
// grows, so the reader never holds much more than this: the longest text a cell holds is 32,767 characters, and a
// whole part of inflated spaces must not cost a reading call hundreds of megabytes before it is refused.
constexpr std::size_t kMaxToken = 16u << 20;

// These four are all that XML counts as white space; std::isspace would also accept vertical tab
// and form feed.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The prefix also keeps the failure from ever being empty, which matters because read_tag() uses
// an empty failure to ask for more input.
base::Failure malformed(std::string_view what) {
  return base::parse_failure("XmlError: " + std::string(what));
}

// Line ends as XML reads them: CR LF and a lone CR both become LF, before references are resolved (so &#13; stays a
// CR). Nothing is copied for the usual text without CR.
std::string_view normalized_line_ends(std::string_view raw, std::string& scratch) {
  // The result views either raw or scratch, so both must outlive it and scratch must not be
  // changed while it is in use.
  if (raw.find('\r') == std::string_view::npos) return raw;
  scratch.clear();
  scratch.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      scratch.push_back(raw[i]);
      continue;
    }
    scratch.push_back('\n');
    // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" and not a text with an extra
    // empty line.
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return scratch;
}

// Text handed out is UTF-8: bytes a part holds that start no UTF-8 character are read as U+FFFD.
void keep_utf8(std::string& text) {
  if (!base::is_valid_utf8(text)) text = base::lossy_utf8(text);
}

// An attribute value as written, read as text: line ends, references, UTF-8.
std::optional<std::string> attribute_text(std::string_view raw) {
  std::string scratch;
  const std::string_view value = normalized_line_ends(raw, scratch);
  std::string out;
  if (value.find('&') == std::string_view::npos)
    out.assign(value);
  else if (!append_unescaped(out, value))
    return std::nullopt;
  keep_utf8(out);
  return out;
}

}  // namespace

// Copies the stretches between references and appends the character each reference stands for. On
// an error, out keeps what was appended before the bad reference.
std::expected<void, base::Failure> append_unescaped(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return {};
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp);
    // The distance limit leaves room for the longest usual form, &#x10FFFF;, where it is 9, and
    // stops a stray & from pairing with a semicolon far along in the text.
    if (semi == std::string_view::npos || semi - amp > 12) return std::unexpected(malformed("незакрытая ссылка &"));
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt")
      out.push_back('<');
    else if (ref == "gt")
      out.push_back('>');
    else if (ref == "amp")
      out.push_back('&');
    else if (ref == "quot")
      out.push_back('"');
    else if (ref == "apos")
      out.push_back('\'');
    else if (ref.size() >= 2 && ref[0] == '#') {
      char32_t code = 0;
      // Only a lower-case x marks hexadecimal, as in XML; in &#X41; the X is then refused as a
      // digit.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return std::unexpected(malformed("пустая ссылка на символ"));
      for (const char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        else
          return std::unexpected(malformed("неверная ссылка на символ &" + std::string(ref) + ";"));
        // For &#x41; this goes 4, then 4 * 16 + 1 = 65, the letter A. Testing the range after each
        // digit keeps the next multiplication well inside 32 bits.
        code = code * (hex ? 16 : 10) + static_cast<char32_t>(v);
        if (code > 0x10FFFF) return std::unexpected(malformed("ссылка на символ вне Unicode"));
      }
      // Zero and the surrogate range D800 to DFFF are not XML characters, and surrogates have no
      // valid UTF-8 form.
      if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::unexpected(malformed("недопустимый символ"));
      base::utf8_append(out, code);
    } else {
      return std::unexpected(malformed("неизвестная сущность &" + std::string(ref) + ";"));
    }
    // Goes on after the semicolon without looking at the output again, so &amp;lt; gives the text
    // &lt; and not a bare <.
    i = semi + 1;
  }
  return {};
}

// The apostrophe is left as it is, so an attribute value escaped here must be written between
// double quotes.
std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += c;
        break;
      // Parsers turn a literal line feed or tab in an attribute value into a space; a character
      // reference survives. In element content both are kept as written.
      case '\n':
        if (attribute)
          out += "&#10;";
        else
          out += c;
        break;
      // Escaped in content too, since a reader would turn a literal CR into LF.
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        if (attribute)
          out += "&#9;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

XmlReader::XmlReader(XmlSource source) : source_(std::move(source)) {}

// The document is not copied and must outlive the reader. With eof_ set from the start, fill()
// returns before it touches the source or the buffer.
XmlReader::XmlReader(std::string_view document) : view_(document), eof_(true) {}

std::string_view XmlReader::local_name() const {
  const auto colon = name_.find(':');
  return colon == std::string_view::npos ? name_ : name_.substr(colon + 1);
}

// Drops the consumed bytes, moves the unread ones to the front of the buffer and appends what one
// successful read gives. This invalidates name_ and the views in attrs_. Returns false when
// nothing was added.
std::expected<bool, base::Failure> XmlReader::fill() {
  if (eof_) return false;
  const std::size_t unread = view_.size() - pos_;
  if (unread >= kMaxToken) return std::unexpected(malformed("слишком длинный элемент или текст"));
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, unread);
    // The sum of consumed_base_ and pos_ stays the same across the move, so consumed() and
    // tag_start() remain offsets into the whole input.
    consumed_base_ += pos_;
    pos_ = 0;
  }
  std::size_t capacity = std::max(buffer_.size(), kChunk);
  // Doubles the buffer when less than half a chunk would be free: with 600 KiB unread in 1 MiB, it
  // grows to 2 MiB. As unread is below kMaxToken here, even the capped size leaves more than a
  // chunk to read into.
  if (unread + kChunk / 2 > capacity) capacity = std::min(capacity * 2, kMaxToken + kChunk);
  buffer_.resize(capacity);
  std::size_t filled = unread;
  while (filled < capacity) {
    auto got = source_(buffer_.data() + filled, capacity - filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      eof_ = true;
      break;
    }
    filled += *got;
    // A short read is enough, since next() calls again if the token is still incomplete.
    if (filled > unread) break;
  }
  view_ = std::string_view(buffer_.data(), filled);
  return filled > unread;
}

// Splits the part of a tag after its name into name and value views, with white space allowed
// around the equals sign. Values are not resolved here, so a bad reference goes unnoticed until
// the attribute is asked for.
std::expected<void, base::Failure> XmlReader::parse_attrs(std::string_view in) {
  attrs_.clear();
  std::size_t i = 0;
  while (true) {
    while (i < in.size() && space(in[i])) ++i;
    if (i >= in.size()) return {};
    const std::size_t name_start = i;
    while (i < in.size() && !space(in[i]) && in[i] != '=') ++i;
    const std::string_view name = in.substr(name_start, i - name_start);
    while (i < in.size() && space(in[i])) ++i;
    if (name.empty() || i >= in.size() || in[i] != '=') return std::unexpected(malformed("атрибут без значения"));
    ++i;
    while (i < in.size() && space(in[i])) ++i;
    if (i >= in.size() || (in[i] != '"' && in[i] != '\''))
      return std::unexpected(malformed("значение атрибута без кавычек"));
    const char quote = in[i++];
    const std::size_t end = in.find(quote, i);
    if (end == std::string_view::npos) return std::unexpected(malformed("незакрытое значение атрибута"));
    const std::string_view value = in.substr(i, end - i);
    // XML forbids a literal < here; a written &lt; passes because references are still unresolved.
    if (value.find('<') != std::string_view::npos) return std::unexpected(malformed("символ < в значении атрибута"));
    attrs_.emplace_back(name, value);
    i = end + 1;
  }
}

std::expected<XmlReader::Event, base::Failure> XmlReader::next() {
  // The second half of a self-closing tag. No input is read, so name_ still views the same tag and
  // the End carries the Start's name.
  if (pending_end_) {
    pending_end_ = false;
    self_closing_ = false;
    attrs_.clear();
    --depth_;
    return Event::End;
  }
  while (true) {
    if (pos_ >= view_.size()) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // The input may end only with every element closed. Once Done has been returned, further
        // calls return it again.
        if (depth_ != 0) return std::unexpected(malformed("документ оборван"));
        return Event::Done;
      }
    }
    if (view_[pos_] == '<') {
      auto event = read_tag();
      if (!event) {
        // An empty failure means the tag is cut off. read_tag() leaves pos_ on the "<" in that
        // case, so the retry reads the tag from its start.
        if (!event.error().empty()) return std::unexpected(event.error());
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(malformed("документ оборван"));
        continue;
      }
      // A comment or processing instruction was passed over and gives no event. Text on its two
      // sides therefore arrives as separate Text events, which callers have to join.
      if (!*event) continue;
      return **event;
    }
    const void* lt = std::memchr(view_.data() + pos_, '<', view_.size() - pos_);
    // Waits for the whole run up to the next "<" before converting it, so a chunk border cannot
    // split a CR LF pair, a reference or a UTF-8 character.
    if (lt == nullptr && !eof_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (*more) continue;
    }
    const std::size_t end =
        lt == nullptr ? view_.size() : static_cast<std::size_t>(static_cast<const char*>(lt) - view_.data());
    const std::string_view raw = view_.substr(pos_, end - pos_);
    pos_ = end;
    text_.clear();
    const std::string_view text = normalized_line_ends(raw, scratch_);
    if (text.find('&') == std::string_view::npos) {
      text_.assign(text);
    } else if (auto ok = append_unescaped(text_, text); !ok) {
      return std::unexpected(ok.error());
    }
    keep_utf8(text_);
    if (depth_ == 0) {
      std::string_view outside = raw;
      // pos_ is already past the run, so the two are equal only if the run began at offset 0. A
      // byte-order mark anywhere else is refused as text.
      if (consumed_base_ + pos_ == raw.size() && outside.starts_with("\xEF\xBB\xBF"))
        outside.remove_prefix(3);  // a byte-order mark
      // Checks the raw bytes, so even a reference to a space, &#32;, is refused outside the root
      // element.
      for (const char c : outside)
        if (!space(c)) return std::unexpected(malformed("текст вне корневого элемента"));
      continue;
    }
    return Event::Text;
  }
}

// An empty error means "needs more input".
std::expected<std::optional<XmlReader::Event>, base::Failure> XmlReader::read_tag() {
  const std::string_view rest = view_.substr(pos_);
  auto need_more = [] { return std::unexpected(std::string()); };
  if (rest.size() < 2) return need_more();
  if (rest[1] == '?') {
    // The search starts after the opening characters so that "<?>" does not close itself; the
    // comment search below starts at 4 for the same reason.
    const auto end = rest.find("?>", 2);
    if (end == std::string_view::npos) return need_more();
    pos_ += end + 2;
    return std::nullopt;
  }
  if (rest[1] == '!') {
    // "<![CDATA[" is 9 characters long; deciding on fewer could take a cut-off CDATA section for a
    // refused declaration.
    if (rest.size() < 9) return need_more();
    if (rest.starts_with("<!--")) {
      const auto end = rest.find("-->", 4);
      if (end == std::string_view::npos) return need_more();
      pos_ += end + 3;
      return std::nullopt;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto end = rest.find("]]>", 9);
      if (end == std::string_view::npos) return need_more();
      if (depth_ == 0) return std::unexpected(malformed("CDATA вне корневого элемента"));
      text_.assign(normalized_line_ends(rest.substr(9, end - 9), scratch_));
      keep_utf8(text_);
      pos_ += end + 3;
      return Event::Text;
    }
    return std::unexpected(malformed("объявления типа документа (DOCTYPE) не поддерживаются"));
  }
  // Find the closing '>' outside quoted attribute values.
  tag_start_ = consumed_base_ + pos_;
  std::size_t i = 1;
  char quote = 0;
  const char* data = rest.data();
  const std::size_t size = rest.size();
  while (i < size) {
    const char c = data[i];
    if (quote != 0) {
      // Only the same kind of quote closes the value, so "it's" stays one value and a > inside it
      // does not end the tag.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
    ++i;
  }
  if (i >= size) return need_more();
  std::string_view inside = rest.substr(1, i - 1);
  pos_ += i + 1;
  if (!inside.empty() && inside.front() == '/') {
    inside.remove_prefix(1);
    while (!inside.empty() && space(inside.back())) inside.remove_suffix(1);
    if (depth_ == 0) return std::unexpected(malformed("лишний закрывающий тег"));
    // Entries at depth_ and beyond are left over from closed elements, so the innermost open one
    // is at depth_ - 1, not at the back.
    if (stack_[depth_ - 1] != inside)
      return std::unexpected(malformed("закрывающий тег </" + std::string(inside) + "> не парный"));
    name_ = inside;
    attrs_.clear();
    self_closing_ = false;
    --depth_;
    return Event::End;
  }
  self_closing_ = !inside.empty() && inside.back() == '/';
  if (self_closing_) inside.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inside.size() && !space(inside[name_end])) ++name_end;
  name_ = inside.substr(0, name_end);
  if (name_.empty()) return std::unexpected(malformed("тег без имени"));
  if (auto ok = parse_attrs(inside.substr(name_end)); !ok) return std::unexpected(ok.error());
  // stack_ never shrinks; its strings are reused by later elements at the same depth. They are
  // copies because name_ views a buffer that fill() moves.
  if (stack_.size() <= depth_) stack_.emplace_back();
  stack_[depth_].assign(name_);
  ++depth_;
  if (self_closing_) pending_end_ = true;
  return Event::Start;
}

// A value with a bad reference is passed over, so the result is then the same as for a missing
// attribute; raw_attrs() tells the two apart.
std::optional<std::string> XmlReader::attr(std::string_view qualified) const {
  for (const auto& [n, v] : attrs_) {
    if (n != qualified) continue;
    if (auto text = attribute_text(v)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> XmlReader::attr_local(std::string_view local) const {
  for (const auto& [n, v] : attrs_) {
    const auto colon = n.find(':');
    const std::string_view ln = colon == std::string_view::npos ? n : n.substr(colon + 1);
    // Namespace declarations are left out: xmlns:r has the local name r and would otherwise answer
    // a request for an attribute r.
    if (ln != local || n.starts_with("xmlns")) continue;
    if (auto text = attribute_text(v)) return text;
  }
  return std::nullopt;
}

// Call it right after a Start event, when depth_ already counts that element. For a Start at depth
// 3 the target is 2: the End of a child leaves depth 3 and is passed over, and the element's own
// End leaves 2. A self-closing element needs just its pending End.
std::expected<void, base::Failure> XmlReader::skip_element() {
  const std::size_t target = depth_ - 1;
  while (true) {
    auto e = next();
    if (!e) return std::unexpected(e.error());
    if (*e == Event::Done) return std::unexpected(malformed("документ оборван"));
    if (*e == Event::End && depth_ == target) return {};
  }
}

}  // namespace nivora::tools::sheets
