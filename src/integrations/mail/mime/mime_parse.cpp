// Reading fetched mail: header fields, body-structure inspection, readable text, snippets, attachments.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/integrations/mail/mime/gmime_support.hpp"
#include "src/integrations/mail/mime/mime.hpp"

namespace nivora::mail {

namespace gmime {

void ensure_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

bool is_folding_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::size_t leading_continuation_lines(std::string_view bytes) {
  std::size_t skip = 0;
  while (skip < bytes.size() && is_folding_blank(bytes[skip])) {
    const std::size_t end = bytes.find('\n', skip);
    if (end == std::string_view::npos) return skip;
    skip = end + 1;
  }
  return skip;
}

BorrowedMessage::BorrowedMessage(std::string_view bytes) {
  ensure_initialised();
  // Lines that begin with a blank before the first field continue no field (a message whose first line
  // holds only blanks): GMime makes no message of the bytes at all then, so they are left out, as
  // Python's email leaves them.
  bytes.remove_prefix(leading_continuation_lines(bytes));
  // The array only points at the bytes: the stream does not own it, nothing writes through it, and
  // it is released without its data below, so GLib never frees or grows the caller's memory.
  auto* data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
  borrowed_ = g_byte_array_new_take(bytes.empty() ? nullptr : data, bytes.size());
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(borrowed_));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
}

namespace {

// A memory stream over bytes that are still arriving: a read waits until the bytes it starts at are
// there and gives no more than what is. Its substreams (the parts' contents) are plain memory streams
// over the same array, made once their bytes have been read.
struct ArrivingStream {
  GMimeStreamMem parent;
  ArrivingBytes* source;
  ArrivalCensus* census;
};
struct ArrivingStreamClass {
  GMimeStreamMemClass parent_class;
};

ssize_t (*memory_read)(GMimeStream*, char*, size_t) = nullptr;

ssize_t arriving_read(GMimeStream* stream, char* buffer, size_t length) {
  auto* self = reinterpret_cast<ArrivingStream*>(stream);
  ArrivingBytes* source = self->source;
  if (source != nullptr && stream->position >= 0) {
    const auto position = static_cast<std::size_t>(stream->position);
    while (source->received() <= position && source->receive_more()) {
    }
    if (self->census != nullptr) self->census->advance(source->received());
    if (source->received() <= position) return 0;
    length = std::min(length, source->received() - position);
  }
  return memory_read(stream, buffer, length);
}

void arriving_class_init(gpointer klass, gpointer) {
  auto* stream_class = GMIME_STREAM_CLASS(klass);
  memory_read = stream_class->read;
  stream_class->read = arriving_read;
}

GType arriving_stream_type() {
  static const GType type =
      g_type_register_static_simple(GMIME_TYPE_STREAM_MEM, "NivoraArrivingStream", sizeof(ArrivingStreamClass),
                                    arriving_class_init, sizeof(ArrivingStream), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

BorrowedMessage::BorrowedMessage(ArrivingBytes& bytes) {
  ensure_initialised();
  auto* data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
  borrowed_ = g_byte_array_new_take(bytes.size() == 0 ? nullptr : data, bytes.size());
  Ref<GMimeStream> stream(GMIME_STREAM(g_object_new(arriving_stream_type(), nullptr)));
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), borrowed_);
  g_mime_stream_construct(stream.get(), 0, -1);
  census_ = std::make_unique<ArrivalCensus>(bytes.data());
  reinterpret_cast<ArrivingStream*>(stream.get())->source = &bytes;
  reinterpret_cast<ArrivingStream*>(stream.get())->census = census_.get();
  // Leading lines that continue no field are left out as above, once the first line that does not
  // begin with a blank (or the end) has arrived.
  std::size_t skip = 0;
  while (true) {
    skip = leading_continuation_lines(std::string_view(bytes.data(), bytes.received()));
    if ((skip < bytes.received() && !is_folding_blank(bytes.data()[skip])) || !bytes.receive_more()) break;
  }
  if (skip > 0) g_mime_stream_seek(stream.get(), static_cast<gint64>(skip), GMIME_STREAM_SEEK_SET);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  // The arriving stream is not kept by the message (its parts hold plain memory substreams), but it
  // must not reach the source once this returns.
  reinterpret_cast<ArrivingStream*>(stream.get())->source = nullptr;
  reinterpret_cast<ArrivingStream*>(stream.get())->census = nullptr;
}

BorrowedMessage::~BorrowedMessage() {
  message_.reset();  // the parts' streams refer to the borrowed array: they go first
  if (borrowed_ != nullptr) (void)g_byte_array_free(borrowed_, FALSE);
}

BorrowedMessage parse_message(std::string_view bytes) {
  return BorrowedMessage(bytes);
}

namespace {

// The bytes of a stream that is a window on memory (the parser's parts over the fetched message
// are), without copying them; none for any other stream.
std::optional<std::string_view> memory_window(GMimeStream* stream) {
  if (stream == nullptr || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  const GByteArray* buffer = GMIME_STREAM_MEM(stream)->buffer;
  if (buffer == nullptr) return std::string_view();
  const gint64 size = static_cast<gint64>(buffer->len);
  const gint64 begin = std::clamp<gint64>(stream->bound_start, 0, size);
  const gint64 end = stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, begin, size);
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + begin, static_cast<std::size_t>(end - begin));
}

using Base64Census = ArrivalCensus::Counts;

// Counted in blocks small enough for byte counters, so that the compiler turns the loop into vector code
// (with the wider vectors where the processor has them).
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic"))) Base64Census
base64_census(std::string_view text) {
  // Aggregate initialisation: clang emits no clone of the implicit constructor for the clones below.
  Base64Census census{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t block = std::min<std::size_t>(left, 255);
    unsigned char symbols = 0, equals = 0, breaks = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const unsigned char b = bytes[i];
      const unsigned char letter = static_cast<unsigned char>((b | 0x20) - 'a') < 26;
      const unsigned char digit = static_cast<unsigned char>(b - '0') < 10;
      symbols += letter | digit | (b == '+') | (b == '/');
      equals += b == '=';
      breaks += (b == '\r') | (b == '\n');
    }
    census.symbols += symbols;
    census.equals += equals;
    census.breaks += breaks;
    bytes += block;
    left -= block;
  }
  return census;
}

// The decoded length of base64 content that every decoder reads alike: alphabet characters and line
// ends only, with one or two "=" at the very end and nothing but line ends after them. None for
// anything else (blanks, stray characters, padding inside), which the parser's own decoder measures.
std::optional<std::size_t> well_formed_base64_size(std::string_view encoded, const ArrivalCensus* arrival) {
  const Base64Census census = arrival != nullptr ? arrival->over(encoded) : base64_census(encoded);
  if (census.symbols + census.equals + census.breaks != encoded.size() || census.equals > 2) return std::nullopt;
  if (census.equals > 0) {
    // Every "=" must stand in the closing run of "=" and line ends (then nothing else follows the first).
    const std::size_t run_start = encoded.find_last_not_of("=\r\n") + 1;  // 0 when the whole is such a run
    if (static_cast<std::size_t>(std::count(encoded.begin() + static_cast<std::ptrdiff_t>(run_start), encoded.end(),
                                            '=')) != census.equals) {
      return std::nullopt;
    }
  }
  if ((census.symbols + census.equals) % 4 != 0) return std::nullopt;
  return (census.symbols + census.equals) / 4 * 3 - census.equals;
}

}  // namespace

std::optional<std::string_view> undecoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return std::string_view();
  switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE:
      return std::nullopt;
    default:
      return memory_window(g_mime_data_wrapper_get_stream(content));
  }
}

namespace {

// Base64 whose last group of four is cut short and unpadded ("AAAAAA"): GMime's decoder keeps the bits
// of such a group for a next one that never comes and loses the last one or two bytes. The content with
// the missing "=" added; none when it ends whole, or holds "=" before its end (left as it is).
std::optional<std::string> padded_base64(std::string_view encoded, const ArrivalCensus* arrival) {
  const Base64Census census = arrival != nullptr ? arrival->over(encoded) : base64_census(encoded);
  const std::size_t left = census.symbols % 4;
  if (left < 2) return std::nullopt;
  const std::size_t last_symbol = encoded.find_last_not_of("=\r\n\t ");
  const std::string_view tail = encoded.substr(last_symbol == std::string_view::npos ? 0 : last_symbol + 1);
  const auto trailing = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '='));
  const std::size_t needed = 4 - left;
  if (trailing != census.equals || trailing >= needed) return std::nullopt;
  std::string padded(encoded);
  padded.append(needed - trailing, '=');
  return padded;
}

// Uuencoded lines that lost their trailing blanks on the way (mail software strips them): each line
// holds as many characters as its length character says, and a short one is read as padded with
// blanks, which stand for zero bits, as uudecode reads it. GMime reads only the characters there and
// loses a byte for every three. The content with such lines filled up; none when no line is short.
std::optional<std::string> padded_uuencode(std::string_view encoded) {
  std::string out;
  std::size_t copied = 0;
  bool inside = false;
  std::size_t start = 0;
  while (start < encoded.size()) {
    std::size_t end = encoded.find('\n', start);
    if (end == std::string_view::npos) end = encoded.size();
    std::size_t line_end = end;
    if (line_end > start && encoded[line_end - 1] == '\r') --line_end;
    const std::string_view line = encoded.substr(start, line_end - start);
    if (!inside) {
      inside = line.starts_with("begin ");
    } else if (line == "end") {
      break;
    } else if (!line.empty()) {
      const std::size_t bytes = static_cast<std::size_t>((static_cast<unsigned char>(line[0]) - 0x20) & 0x3F);
      const std::size_t wanted = 1 + (bytes + 2) / 3 * 4;
      if (line.size() < wanted) {
        out.append(encoded.substr(copied, line_end - copied));
        out.append(wanted - line.size(), ' ');
        copied = line_end;
      }
    }
    start = end + 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(encoded.substr(copied));
  return out;
}

}  // namespace

void mend_transfer_encoding(GMimePart* part, const ArrivalCensus* census) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_UUENCODE) return;
  const auto encoded = memory_window(g_mime_data_wrapper_get_stream(content));
  if (!encoded) return;
  const std::optional<std::string> mended =
      encoding == GMIME_CONTENT_ENCODING_BASE64 ? padded_base64(*encoded, census) : padded_uuencode(*encoded);
  if (!mended) return;
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(mended->data(), mended->size()));
  Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
  g_mime_part_set_content(part, wrapper.get());
}

void ArrivalCensus::advance(std::size_t received) {
  while ((blocks_.size() + 1) * kBlock <= received) {
    blocks_.push_back(base64_census(std::string_view(base_ + blocks_.size() * kBlock, kBlock)));
  }
}

ArrivalCensus::Counts ArrivalCensus::over(std::string_view window) const {
  if (window.data() < base_) return base64_census(window);
  const auto offset = static_cast<std::size_t>(window.data() - base_);
  const std::size_t end = offset + window.size();
  const std::size_t first = (offset + kBlock - 1) / kBlock;         // first whole block inside
  const std::size_t last = std::min(end / kBlock, blocks_.size());  // one past the last counted one
  if (first >= last) return base64_census(window);
  Counts counts = base64_census(window.substr(0, first * kBlock - offset));
  for (std::size_t block = first; block < last; ++block) counts += blocks_[block];
  counts += base64_census(window.substr(last * kBlock - offset));
  return counts;
}

std::size_t decoded_size(GMimePart* part, const ArrivalCensus* census) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  if (auto bytes = undecoded_content(part)) return bytes->size();
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    if (auto encoded = memory_window(g_mime_data_wrapper_get_stream(content))) {
      if (auto size = well_formed_base64_size(*encoded, census)) return *size;
    }
  }
  Ref<GMimeStream> counter(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, counter.get());
  return GMIME_STREAM_NULL(counter.get())->written;
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, out.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return array == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string take_string(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace gmime

namespace {

// ---- encoded words ----

struct EncodedWord {
  std::size_t begin = 0, end = 0;  // the whole "=?charset?X?text?=" within the value
  std::string_view charset;        // as written, with its language when it has one
  std::string bytes;               // the text decoded from its own base64 or Q form
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The encoded word that starts at `at` ("=?" there), if it is one.
std::optional<EncodedWord> encoded_word_at(std::string_view value, std::size_t at) {
  const std::size_t charset_end = value.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end == at + 2 || charset_end + 2 >= value.size()) return {};
  const char encoding = static_cast<char>(value[charset_end + 1] | 0x20);
  if ((encoding != 'b' && encoding != 'q') || value[charset_end + 2] != '?') return {};
  const std::size_t text_begin = charset_end + 3;
  const std::size_t text_end = value.find("?=", text_begin);
  if (text_end == std::string_view::npos) return {};
  const std::string_view charset = value.substr(at + 2, charset_end - at - 2);
  const std::string_view text = value.substr(text_begin, text_end - text_begin);
  if (std::any_of(charset.begin(), charset.end(), is_blank) || std::any_of(text.begin(), text.end(), is_blank))
    return {};
  EncodedWord word{at, text_end + 2, charset, {}};
  if (encoding == 'b') {
    word.bytes = base::base64_decode_lenient(text);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      if (text[i] == '_') {
        word.bytes.push_back(' ');
      } else if (text[i] == '=' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        word.bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        word.bytes.push_back(text[i]);
      }
    }
  }
  return word;
}

bool same_charset(std::string_view a, std::string_view b) {
  return base::ascii_iequals(a.substr(0, a.find('*')), b.substr(0, b.find('*')));
}

// A header value in which every run of adjacent encoded words of one charset (only white space between
// them) is one encoded word of their bytes joined. Each word is decoded on its own: GMime decodes such a
// run as one stream, and the padding that ends a base64 word ("…gg==") cuts off everything after it
// ("=?utf-8?B?0J7RgtGH0ZHRgg==?= =?utf-8?B?INC30LA=?=" read as "Отчёт" alone). Joining the bytes before
// the charset is applied also keeps a character that a writer split between two words. A value without
// such a run comes back as it was.
std::string rejoined_encoded_words(std::string_view value) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  bool changed = false;
  while (true) {
    const std::size_t at = value.find("=?", search);
    if (at == std::string_view::npos) break;
    auto first = encoded_word_at(value, at);
    if (!first) {
      search = at + 2;
      continue;
    }
    EncodedWord run = std::move(*first);
    int words = 1;
    while (true) {
      std::size_t next = run.end;
      while (next < value.size() && is_blank(value[next])) ++next;
      if (next + 1 >= value.size() || value[next] != '=' || value[next + 1] != '?') break;
      auto word = encoded_word_at(value, next);
      if (!word || !same_charset(word->charset, run.charset)) break;
      run.bytes += word->bytes;
      run.end = word->end;
      ++words;
    }
    if (words > 1) {
      out.append(value.substr(copied, run.begin - copied));
      out += "=?";
      out.append(run.charset);
      out += "?B?" + base::base64_encode(run.bytes) + "?=";
      copied = run.end;
      changed = true;
    }
    search = run.end;
  }
  if (!changed) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

// Values of every header of `name` (ASCII case ignored), in order; raw (undecoded) or decoded.
std::vector<std::string> header_values(GMimeObject* object, std::string_view name, bool raw) {
  std::vector<std::string> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (!base::ascii_iequals(g_mime_header_get_name(header), name)) continue;
    const char* value = raw ? g_mime_header_get_raw_value(header) : g_mime_header_get_value(header);
    out.emplace_back(value == nullptr ? "" : value);
  }
  return out;
}

std::optional<std::string> last_header(GMimeObject* object, std::string_view name, bool raw) {
  auto values = header_values(object, name, raw);
  if (values.empty()) return std::nullopt;
  return values.back();
}

struct ParsedMailbox {
  std::string name;
  std::string address;
};

// The mailboxes GMime reads in an address list (a group's members in its place); `entries` counts what
// it read: a mailbox, or a group as its members (one for an empty group).
std::vector<ParsedMailbox> library_mailboxes(const std::string& value, std::size_t* entries) {
  std::vector<ParsedMailbox> out;
  if (entries != nullptr) *entries = 0;
  gmime::Ref<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  if (!list) return out;
  auto add = [&out](InternetAddress* address) {
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return;
    const char* name = internet_address_get_name(address);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    out.push_back(ParsedMailbox{name == nullptr ? "" : name, addr == nullptr ? "" : addr});
  };
  const int count = internet_address_list_length(list.get());
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list.get(), i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      const int n = members == nullptr ? 0 : internet_address_list_length(members);
      for (int k = 0; k < n; ++k) add(internet_address_list_get_address(members, k));
      if (entries != nullptr) *entries += static_cast<std::size_t>(std::max(n, 1));
    } else {
      add(address);
      if (entries != nullptr) ++*entries;
    }
  }
  return out;
}

// The items of an address list cut at the commas outside quotes, angle brackets and comments.
std::vector<std::string> address_items(std::string_view value) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  int angle = 0, comment = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      current.push_back(c);
      current.push_back(value[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted) {
      if (c == '<') ++angle;
      if (c == '>' && angle > 0) --angle;
      if (c == '(') ++comment;
      if (c == ')' && comment > 0) --comment;
      if (c == ',' && angle == 0 && comment == 0) {
        if (!base::trim_unicode_space(current).empty()) items.push_back(std::move(current));
        current.clear();
        continue;
      }
    }
    current.push_back(c);
  }
  if (!base::trim_unicode_space(current).empty()) items.push_back(std::move(current));
  return items;
}

// An item GMime reads nothing of, written as a name and a bare address ("Big Bug bb@bug.com", the
// address first or last): the one word with an "@" is the address, the other words the name.
std::optional<ParsedMailbox> loose_mailbox(std::string_view item) {
  if (item.find_first_of("<>") != std::string_view::npos) return std::nullopt;
  const std::vector<std::string> words = base::split_unicode_space(item);
  std::optional<std::size_t> address_at;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('@') == std::string_view::npos) continue;
    if (address_at) return std::nullopt;  // two addresses: no telling which the name belongs to
    address_at = i;
  }
  if (!address_at) return std::nullopt;
  ParsedMailbox mailbox;
  std::string_view address = words[*address_at];  // a view of the kept word
  while (!address.empty() && std::string_view("\"'()[]").find(address.front()) != std::string_view::npos)
    address.remove_prefix(1);
  while (!address.empty() && std::string_view("\"'()[];").find(address.back()) != std::string_view::npos)
    address.remove_suffix(1);
  const auto at = address.find('@');
  if (at == 0 || at + 1 >= address.size()) return std::nullopt;
  mailbox.address = std::string(address);
  std::string name;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == *address_at) continue;
    if (!name.empty()) name.push_back(' ');
    name.append(words[i]);
  }
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  mailbox.name = gmime::take_string(g_mime_utils_header_decode_phrase(nullptr, name.c_str()));
  return mailbox;
}

std::vector<ParsedMailbox> mailboxes_of(const std::string& raw) {
  const std::string value = rejoined_encoded_words(raw);
  std::size_t read = 0;
  std::vector<ParsedMailbox> out = library_mailboxes(value, &read);
  const std::vector<std::string> items = address_items(value);
  if (read >= items.size()) return out;
  // GMime leaves out the items it cannot read: each item is read on its own then, and what it cannot
  // read in the loose form above.
  out.clear();
  for (const auto& item : items) {
    std::size_t entries = 0;
    auto mailboxes = library_mailboxes(item, &entries);
    if (entries == 0) {
      if (auto loose = loose_mailbox(item)) mailboxes.push_back(std::move(*loose));
    }
    for (auto& mailbox : mailboxes) out.push_back(std::move(mailbox));
  }
  return out;
}

std::vector<std::string> display_list(const std::vector<ParsedMailbox>& mailboxes) {
  std::vector<std::string> out;
  for (const auto& mailbox : mailboxes) {
    const std::string address = std::string(base::trim_unicode_space(mailbox.address));
    if (address.empty()) continue;
    const std::string name = std::string(base::trim_unicode_space(mailbox.name));
    out.push_back(name.empty() ? address : name + " <" + address + ">");
  }
  return out;
}

std::vector<std::string> message_ids(const std::string& raw) {
  std::vector<std::string> out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, raw.c_str());
  if (refs == nullptr) return out;
  const int count = g_mime_references_length(refs);
  for (int i = 0; i < count; ++i) {
    const char* id = g_mime_references_get_message_id(refs, i);
    if (id != nullptr && *id != '\0') out.emplace_back(id);
  }
  g_mime_references_free(refs);
  return out;
}

// The date with a numeric zone of fewer than four digits written out to four ("-600" as "-0600"): GMime
// reads only the four-digit form and takes such a zone for UTC, while the writers meant hours and
// minutes with the leading zero left out (the way Python's email reads them too).
std::string with_four_digit_zone(const std::string& raw) {
  std::string out;
  bool after_time = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t start = raw.find_first_not_of(" \t\r\n", i);
    if (start == std::string::npos) {
      out.append(raw, i);
      break;
    }
    out.append(raw, i, start - i);
    const std::size_t end = std::min(raw.find_first_of(" \t\r\n", start), raw.size());
    std::string_view word(raw.data() + start, end - start);
    const std::string_view digits = word.substr(std::min<std::size_t>(1, word.size()));
    if (after_time && word.size() >= 2 && word.size() <= 4 && (word[0] == '+' || word[0] == '-') &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.push_back(word[0]);
      out.append(4 - digits.size(), '0');
      out.append(digits);
    } else {
      out.append(word);
    }
    after_time = word.find(':') != std::string_view::npos;
    i = end;
  }
  return out;
}

std::optional<std::string> rfc3339_date(const std::string& raw) {
  GDateTime* date = g_mime_utils_header_decode_date(with_four_digit_zone(raw).c_str());
  if (date == nullptr) return std::nullopt;
  const GTimeSpan offset = g_date_time_get_utc_offset(date);
  const long long minutes_total = offset / G_TIME_SPAN_MINUTE;
  char text[128];
  const int year = g_date_time_get_year(date), month = g_date_time_get_month(date),
            day = g_date_time_get_day_of_month(date);
  const int hour = g_date_time_get_hour(date), minute = g_date_time_get_minute(date),
            second = g_date_time_get_second(date);
  if (minutes_total == 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
  } else {
    const long long magnitude = minutes_total < 0 ? -minutes_total : minutes_total;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", year, month, day, hour, minute,
                  second, minutes_total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  g_date_time_unref(date);
  return std::string(text);
}

MessageHeaders headers_of(GMimeObject* object) {
  MessageHeaders headers;
  if (auto raw = last_header(object, "Subject", true)) {
    std::string rejoined = rejoined_encoded_words(*raw);
    std::string subject;
    if (rejoined == *raw) {
      subject = last_header(object, "Subject", false).value_or("");
    } else {
      const std::string unfolded = gmime::take_string(g_mime_utils_header_unfold(rejoined.c_str()));
      subject = gmime::take_string(g_mime_utils_header_decode_text(nullptr, unfolded.c_str()));
    }
    headers.subject = std::string(base::trim_unicode_space(subject));
  }
  if (auto from = last_header(object, "From", true)) {
    const auto mailboxes = mailboxes_of(*from);
    const auto shown = display_list(mailboxes);
    if (!shown.empty()) headers.from = shown.front();
    if (!mailboxes.empty()) headers.from_address = mailboxes.front().address;
  }
  if (auto to = last_header(object, "To", true)) headers.to = display_list(mailboxes_of(*to));
  for (const auto& cc : header_values(object, "Cc", true)) {
    for (auto& entry : display_list(mailboxes_of(cc))) headers.cc.push_back(std::move(entry));
  }
  if (auto date = last_header(object, "Date", true)) headers.date = rfc3339_date(*date);
  if (auto id = last_header(object, "Message-ID", true)) {
    auto ids = message_ids(*id);
    if (!ids.empty()) {
      headers.message_id = ids.back();
    } else {
      std::string decoded = gmime::take_string(g_mime_utils_decode_message_id(id->c_str()));
      if (!decoded.empty()) headers.message_id = decoded;
    }
  }
  if (auto reply = last_header(object, "In-Reply-To", true)) {
    auto ids = message_ids(*reply);
    if (!ids.empty()) headers.in_reply_to = ids.front();
  }
  if (auto refs = last_header(object, "References", true)) headers.references = message_ids(*refs);
  return headers;
}

// ---- the parts of a parsed message ----

std::string disposition_of(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition == nullptr) return {};
  const char* type = g_mime_content_disposition_get_disposition(disposition);
  return type == nullptr ? std::string() : base::ascii_lower(type);
}

// The same rule as `has_attachment` over a body structure, applied to a parsed part.
bool is_attachment_part(GMimeObject* object) {
  const std::string disposition = disposition_of(object);
  if (disposition == "attachment") return true;
  if (disposition == "inline") return false;
  if (g_mime_object_get_content_disposition_parameter(object, "filename") != nullptr) return true;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type != nullptr && g_mime_content_type_get_parameter(type, "name") != nullptr;
}

struct Walk {
  std::vector<GMimeObject*> attachments;
  GMimeTextPart* plain = nullptr;
  GMimeTextPart* html = nullptr;
};

// Every leaf part the walk reaches has its transfer encoding mended first, so that its text, its saved
// bytes and its listed size all read the mended content.
void walk_parts(GMimeObject* object, Walk& walk, const gmime::ArrivalCensus* census, int depth = 0) {
  if (object == nullptr || depth > 64) return;
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walk_parts(g_mime_multipart_get_part(multipart, i), walk, census, depth + 1);
    return;
  }
  if (GMIME_IS_PART(object)) gmime::mend_transfer_encoding(GMIME_PART(object), census);
  if (is_attachment_part(object) || GMIME_IS_MESSAGE_PART(object)) {
    walk.attachments.push_back(object);
    return;
  }
  if (GMIME_IS_TEXT_PART(object)) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* subtype = type == nullptr ? nullptr : g_mime_content_type_get_media_subtype(type);
    const std::string sub = subtype == nullptr ? "plain" : base::ascii_lower(subtype);
    if (sub == "plain" && walk.plain == nullptr) walk.plain = GMIME_TEXT_PART(object);
    if (sub == "html" && walk.html == nullptr) walk.html = GMIME_TEXT_PART(object);
    return;
  }
  // A binary part that is not shown inline (no disposition) is a file too, even without a name.
  if (GMIME_IS_PART(object) && disposition_of(object) != "inline") walk.attachments.push_back(object);
}

std::string part_content_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type != nullptr) {
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (media != nullptr && *media != '\0') {
      return base::ascii_lower(sub != nullptr && *sub != '\0' ? std::string(media) + "/" + sub : std::string(media));
    }
  }
  if (GMIME_IS_TEXT_PART(object)) return "text/plain";
  return "application/octet-stream";
}

// A file name parameter written as adjacent encoded words ("=?utf-8?B?…==?= =?utf-8?B?….pdf?="), read
// again from the field with the words rejoined: GMime decodes the parameter as it decodes a header and
// loses what follows a padded word, the extension among it. None when the field has no such words.
std::optional<std::string> rejoined_parameter(GMimeObject* object, std::string_view field, const char* parameter) {
  const auto raw = last_header(object, field, true);
  if (!raw) return std::nullopt;
  const std::string rejoined = rejoined_encoded_words(*raw);
  if (rejoined == *raw) return std::nullopt;
  const std::string unfolded = gmime::take_string(g_mime_utils_header_unfold(rejoined.c_str()));
  const char* value = nullptr;
  if (field == "Content-Disposition") {
    gmime::Ref<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, unfolded.c_str()));
    if (disposition) value = g_mime_content_disposition_get_parameter(disposition.get(), parameter);
    if (value != nullptr) return std::string(value);
  } else {
    gmime::Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, unfolded.c_str()));
    if (type) value = g_mime_content_type_get_parameter(type.get(), parameter);
    if (value != nullptr) return std::string(value);
  }
  return std::nullopt;
}

std::string attachment_file_name(GMimeObject* object, std::size_t counter) {
  std::optional<std::string> named;
  const char* candidate = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (candidate != nullptr) {
    named = rejoined_parameter(object, "Content-Disposition", "filename");
  } else {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type != nullptr) candidate = g_mime_content_type_get_parameter(type, "name");
    if (candidate != nullptr) named = rejoined_parameter(object, "Content-Type", "name");
  }
  if (named) candidate = named->c_str();
  const std::string trimmed = candidate == nullptr ? std::string() : std::string(base::trim_unicode_space(candidate));
  if (!trimmed.empty() && trimmed.find("\xEF\xBF\xBD") == std::string::npos) return safe_file_name(trimmed);
  const std::string type = part_content_type(object);
  std::string extension = "bin";
  if (type == "image/png") extension = "png";
  if (type == "image/jpeg") extension = "jpg";
  if (type == "text/plain") extension = "txt";
  if (type == "text/html") extension = "html";
  if (type == "application/pdf") extension = "pdf";
  return "вложение-" + std::to_string(counter + 1) + "." + extension;
}

std::string part_bytes(GMimeObject* object) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    return inner == nullptr ? std::string() : gmime::take_string(g_mime_object_to_string(GMIME_OBJECT(inner), nullptr));
  }
  if (GMIME_IS_PART(object)) return gmime::decoded_content(GMIME_PART(object));
  return {};
}

// The size of what `part_bytes` gives, without building it for a plain part.
std::size_t part_size(GMimeObject* object, const gmime::ArrivalCensus* census) {
  if (GMIME_IS_PART(object)) return gmime::decoded_size(GMIME_PART(object), census);
  return part_bytes(object).size();
}

std::string clean_lines(std::string_view text, std::optional<std::size_t> stop_after, bool* repaired_any);

std::string text_of(GMimeTextPart* part) {
  return gmime::take_string(g_mime_text_part_get_text(part));
}

// The cleaned readable text of a part that declares UTF-8, cleaned straight from the part's bytes when
// they need no decoding: cleaning then reads only as far as the cut. None when a line it read was not
// valid UTF-8, so that the converter's own treatment of such bytes applies. Like the converter's
// result, the text ends at the first NUL byte.
std::optional<std::string> cleaned_utf8_text(GMimeTextPart* part, std::size_t limit) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset == nullptr || !(base::ascii_iequals(charset, "utf-8") || base::ascii_iequals(charset, "utf8")))
    return std::nullopt;
  auto bytes = gmime::undecoded_content(GMIME_PART(part));
  std::string decoded;
  if (!bytes) {
    decoded = gmime::decoded_content(GMIME_PART(part));
    bytes = decoded;
  }
  // An empty part's view may have no data pointer at all, which memchr must not be given.
  const std::string_view text = bytes->substr(0, bytes->find('\0'));
  bool repaired = false;
  std::string cleaned = clean_lines(text, limit, &repaired);
  if (repaired) return std::nullopt;
  return cleaned;
}

}  // namespace

MessageHeaders mime_message_headers(std::string_view bytes) {
  auto message = gmime::parse_message(bytes);
  if (!message) return {};
  return headers_of(GMIME_OBJECT(message.get()));
}

MessageHeaders parse_message_headers(std::string_view bytes) {
  if (auto quick = quick_message_headers(bytes)) return std::move(*quick);
  return mime_message_headers(bytes);
}

std::string bare_address(std::string_view text) {
  const auto open = text.find('<');
  const auto close = text.find('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(base::trim_unicode_space(text.substr(open + 1, close - open - 1)));
  }
  return std::string(base::trim_unicode_space(text));
}

namespace {

std::optional<std::string> parameter(const std::vector<std::pair<std::string, std::string>>& params,
                                     std::string_view name) {
  for (const auto& [key, value] : params) {
    if (base::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool find_text(const BodyNode& node, bool accept_html, std::vector<std::uint32_t>& path, const BodyNode*& found) {
  if (node.kind == BodyNode::Kind::text) {
    const std::string sub = base::ascii_lower(node.subtype);
    if (sub == "plain" || (accept_html && sub == "html")) {
      found = &node;
      return true;
    }
    return false;
  }
  if (node.kind == BodyNode::Kind::multipart) {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      path.push_back(static_cast<std::uint32_t>(i + 1));
      if (find_text(node.children[i], accept_html, path, found)) return true;
      path.pop_back();
    }
  }
  return false;
}

}  // namespace

std::optional<TextPartRef> find_text_part(const BodyNode& root, bool accept_html) {
  std::vector<std::uint32_t> path;
  const BodyNode* found = nullptr;
  if (!find_text(root, accept_html, path, found)) return std::nullopt;
  TextPartRef ref;
  ref.path = path.empty() ? std::vector<std::uint32_t>{1} : path;
  ref.charset = parameter(found->params, "charset");
  const std::string encoding = base::ascii_lower(found->encoding);
  for (std::string_view known : {"7bit", "8bit", "binary", "base64", "quoted-printable"}) {
    if (encoding == known) ref.transfer_encoding = std::string(known);
  }
  if (!ref.transfer_encoding && !found->encoding.empty()) ref.transfer_encoding = found->encoding;
  return ref;
}

bool is_listed_attachment(const BodyNode& node) {
  if (node.kind == BodyNode::Kind::multipart) return false;
  if (node.kind == BodyNode::Kind::message || has_attachment(node)) return true;
  const bool is_inline = node.disposition && base::ascii_lower(*node.disposition) == "inline";
  return node.kind == BodyNode::Kind::other && !is_inline;
}

bool has_attachment(const BodyNode& node) {
  if (node.kind == BodyNode::Kind::multipart) {
    return std::any_of(node.children.begin(), node.children.end(),
                       [](const BodyNode& child) { return has_attachment(child); });
  }
  const std::optional<std::string> disposition =
      node.disposition ? std::optional<std::string>(base::ascii_lower(*node.disposition)) : std::nullopt;
  if (disposition == "attachment") return true;
  const bool is_inline = disposition == "inline";
  for (const auto& [key, value] : node.disposition_params) {
    if (base::ascii_iequals(key, "filename")) return !is_inline;
  }
  if (parameter(node.params, "name")) return !is_inline;
  return false;
}

namespace {

// Where `text` ends once its trailing Unicode white space is left out.
std::size_t end_without_trailing_space(std::string_view text) {
  const std::string_view kept = base::trim_unicode_space(text);
  return kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data()) + kept.size();
}

// Where `text` starts once its leading Unicode white space is left out.
std::size_t start_without_leading_space(std::string_view text) {
  const std::string_view kept = base::trim_unicode_space(text);
  return kept.empty() ? text.size() : static_cast<std::size_t>(kept.data() - text.data());
}

}  // namespace

std::string clean_text(std::string_view text) {
  return clean_lines(text, std::nullopt, nullptr);
}

std::string clean_text(std::string_view text, std::optional<std::size_t> stop_after) {
  return clean_lines(text, stop_after, nullptr);
}

namespace {

// The next CR and the next LF of a text at or after a position, each found with one memory scan and
// kept until the position passes it: finding every line end costs one pass over the text for each of
// the two characters, whichever of them the text uses.
class LineEnds {
 public:
  explicit LineEnds(std::string_view text) : text_(text) {}
  // Where the line that starts at `start` ends: its first CR or LF, or the end of the text.
  std::size_t from(std::size_t start) { return std::min(next(start, '\r', cr_), next(start, '\n', lf_)); }

 private:
  std::size_t next(std::size_t start, char wanted, std::size_t& known) {
    if (known != kUnknown && known >= start) return known;
    const void* found = std::memchr(text_.data() + start, wanted, text_.size() - start);
    known = found == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    return known;
  }
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::string_view text_;
  std::size_t cr_ = kUnknown;
  std::size_t lf_ = kUnknown;
};

std::string clean_lines(std::string_view text, std::optional<std::size_t> stop_after, bool* repaired_any) {
  // Lines end at CR LF, a lone CR or LF. Every line added below is valid UTF-8: as it came when it
  // was, with U+FFFD for the bad bytes otherwise. The trims then only look at the ends.
  std::string out;
  out.reserve(stop_after && *stop_after < text.size() / 4 ? *stop_after * 4 + 4 : text.size());
  int blank = 0;
  std::size_t start = 0;
  // With a stop: characters of `out` so far, and how many of them are the leading white space that the
  // final trim removes (known once a line with other characters came).
  std::size_t chars = 0;
  std::optional<std::size_t> leading;
  LineEnds line_ends(text);
  while (start < text.size()) {
    const std::size_t end = line_ends.from(start);
    std::string_view line = text.substr(start, end - start);
    // Trailing white space goes; leading stays.
    std::string repaired;
    const std::optional<std::size_t> line_chars = base::utf8_length(line);
    if (!line_chars) {
      if (repaired_any != nullptr) *repaired_any = true;
      repaired = base::utf8_encode(base::utf8_decode(line));
      line = repaired;
    }
    const std::string_view whole_line = line;
    line = line.substr(0, end_without_trailing_space(line));
    if (line.empty()) {
      ++blank;
      if (blank <= 2) {
        out.push_back('\n');
        ++chars;
      }
    } else {
      out += line;
      blank = 0;
      if (stop_after) {
        // The line ends in a character the final trims keep: once that one lies past the stop, the
        // first `stop_after` characters of the result can no longer change.
        chars += line_chars && line.size() == whole_line.size() ? *line_chars : base::utf8_count(line);
        if (!leading) leading = base::utf8_count(std::string_view(out).substr(0, start_without_leading_space(out)));
        if (chars - *leading > *stop_after) {
          out.erase(0, start_without_leading_space(out));
          return out;
        }
      }
      out.push_back('\n');
      ++chars;
    }
    start = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
  }
  out.erase(end_without_trailing_space(out));
  out.erase(0, start_without_leading_space(out));
  return out;
}

}  // namespace

namespace {

// Runs of white space become one blank.
std::string joined_words(std::string_view text) {
  std::string joined;
  for (const auto& piece : base::split_unicode_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  return joined;
}

// Over `limit` characters the text is cut and ends in "…".
std::string limited(std::string joined, std::size_t limit) {
  if (const std::size_t cut = base::utf8_offset(joined, limit); cut < joined.size()) {
    joined.resize(cut);
    joined += "…";
  }
  return joined;
}

std::string snippet(std::string_view bytes, const std::optional<std::string>& charset,
                    const std::optional<std::string>& transfer_encoding, std::size_t limit, bool quick) {
  std::string chosen = charset && !base::trim_unicode_space(*charset).empty() ? *charset : std::string("utf-8");
  chosen.erase(std::remove_if(chosen.begin(), chosen.end(), [](char c) { return c == '"' || c == '\r' || c == '\n'; }),
               chosen.end());
  if (auto plain = quick ? quick_snippet_text(bytes, chosen, transfer_encoding) : std::nullopt) {
    std::string joined = joined_words(clean_text(plain->text));
    // Without a cut character the text is whole; with one, only a snippet cut before it stands.
    if (!plain->cut || base::utf8_count(joined) > limit) return limited(std::move(joined), limit);
  }
  std::string message = "Content-Type: text/plain; charset=\"" + chosen + "\"\r\n";
  if (transfer_encoding && !base::trim_unicode_space(*transfer_encoding).empty() &&
      transfer_encoding->find_first_of("\r\n") == std::string::npos) {
    message += "Content-Transfer-Encoding: " + *transfer_encoding + "\r\n";
  }
  message += "\r\n";
  message.append(bytes);
  auto parsed = gmime::parse_message(message);
  if (!parsed) return {};
  GMimeObject* part = g_mime_message_get_mime_part(parsed.get());
  if (part == nullptr || !GMIME_IS_TEXT_PART(part)) return {};
  gmime::mend_transfer_encoding(GMIME_PART(part));
  return limited(joined_words(clean_text(text_of(GMIME_TEXT_PART(part)))), limit);
}

}  // namespace

std::string decode_snippet(std::string_view bytes, const std::optional<std::string>& charset,
                           const std::optional<std::string>& transfer_encoding, std::size_t limit) {
  return snippet(bytes, charset, transfer_encoding, limit, true);
}

std::string mime_snippet(std::string_view bytes, const std::optional<std::string>& charset,
                         const std::optional<std::string>& transfer_encoding, std::size_t limit) {
  return snippet(bytes, charset, transfer_encoding, limit, false);
}

namespace {

ParsedMessage parsed_message(const gmime::BorrowedMessage& message, std::size_t text_limit) {
  ParsedMessage parsed;
  if (!message) return parsed;
  Walk walk;
  walk_parts(g_mime_message_get_mime_part(message.get()), walk, message.census());
  std::string text;
  if (auto cleaned = walk.plain != nullptr ? cleaned_utf8_text(walk.plain, text_limit) : std::nullopt) {
    text = std::move(*cleaned);
  } else if (walk.plain != nullptr) {
    text = clean_text(text_of(walk.plain), text_limit);
  } else if (walk.html != nullptr) {
    text = clean_text(html_to_text(text_of(walk.html)), text_limit);
  }
  if (const std::size_t cut = base::utf8_offset(text, text_limit); cut < text.size()) {
    text.resize(cut);
    parsed.truncated = true;
  }
  parsed.text = std::move(text);
  for (std::size_t i = 0; i < walk.attachments.size(); ++i) {
    GMimeObject* part = walk.attachments[i];
    MessageAttachment item;
    item.name = attachment_file_name(part, i);
    item.mime = part_content_type(part);
    item.size = part_size(part, message.census());
    item.index = static_cast<std::uint32_t>(i + 1);
    parsed.attachments.push_back(std::move(item));
  }
  parsed.headers = headers_of(GMIME_OBJECT(message.get()));
  for (const auto& bcc : header_values(GMIME_OBJECT(message.get()), "Bcc", true)) {
    for (auto& entry : display_list(mailboxes_of(bcc))) parsed.bcc.push_back(std::move(entry));
  }
  return parsed;
}

}  // namespace

ParsedMessage parse_full_message(std::string_view bytes, std::size_t text_limit) {
  return parsed_message(gmime::parse_message(bytes), text_limit);
}

ParsedMessage parse_full_message(ArrivingBytes& bytes, std::size_t text_limit) {
  const gmime::BorrowedMessage message(bytes);
  // The parser may stop before the end (bytes it makes no message of); the rest is received all the
  // same. Bytes that stopped coming before the end leave parts cut short: nothing of them is read.
  while (bytes.receive_more()) {
  }
  if (bytes.received() < bytes.size()) return {};
  return parsed_message(message, text_limit);
}

std::expected<ExtractedAttachment, base::Failure> extract_attachment(std::string_view bytes, std::uint64_t index) {
  auto message = gmime::parse_message(bytes);
  if (!message) return std::unexpected(base::parse_failure("Письмо не удалось разобрать: MIME повреждён"));
  Walk walk;
  walk_parts(g_mime_message_get_mime_part(message.get()), walk, nullptr);
  const std::size_t count = walk.attachments.size();
  if (index == 0 || index > count) {
    if (count == 0) return std::unexpected(base::not_found("В письме нет вложений"));
    const std::string n = std::to_string(count);
    return std::unexpected(base::not_found("В письме " + n + " вложений; index — номер от 1 до " + n));
  }
  GMimeObject* part = walk.attachments[index - 1];
  if (part == nullptr) return std::unexpected(base::not_found("Вложение не найдено"));
  std::string data = part_bytes(part);
  if (data.size() > kAttachmentLimitBytes) {
    return std::unexpected(base::too_large("Вложение больше 50 МБ (" + std::to_string(data.size() / 1'048'576) +
                                           " МБ): скачайте его в веб-почте"));
  }
  return ExtractedAttachment{attachment_file_name(part, index - 1), part_content_type(part), std::move(data)};
}

namespace {
constexpr std::size_t kSafeNameChars = 120;
constexpr std::size_t kKeptExtensionChars = 16;  // with its dot
}  // namespace

std::string safe_file_name(std::string_view name) {
  std::u32string wide = base::utf8_decode(name);
  // Direction overrides and isolates let a name show another order than its own ("…fdp.exe" read
  // backwards as "…exe.pdf"): they go.
  std::erase_if(wide, [](char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); });
  for (char32_t& c : wide) {
    if (c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
        c == '|') {
      c = U'_';
    }
  }
  auto trim = [](std::u32string& s) {
    while (!s.empty() && base::is_unicode_space(s.front())) s.erase(s.begin());
    while (!s.empty() && base::is_unicode_space(s.back())) s.pop_back();
  };
  trim(wide);
  while (!wide.empty() && wide.front() == U'.') wide.erase(wide.begin());
  while (!wide.empty() && wide.back() == U'.') wide.pop_back();
  trim(wide);
  if (wide.empty()) return "вложение";
  if (wide.size() > kSafeNameChars) {
    // A long name is cut in its stem, so the extension (what decides how the file opens) stays.
    const auto dot = wide.rfind(U'.');
    const std::size_t extension = dot == std::u32string::npos ? 0 : wide.size() - dot;
    if (dot != std::u32string::npos && dot > 0 && extension <= kKeptExtensionChars) {
      wide.erase(kSafeNameChars - extension, wide.size() - kSafeNameChars);
    } else {
      wide.resize(kSafeNameChars);
    }
  }
  return base::utf8_encode(wide);
}

namespace {

// The named character references of HTML 4 (and "apos"), in byte order of their names; mail writers
// use these, the longer HTML5 list adds no letter one meets in mail.
constexpr std::pair<std::string_view, char32_t> kHtmlEntities[] = {
    {"AElig", 0xC6},     {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Agrave", 0xC0},   {"Alpha", 0x391},
    {"Aring", 0xC5},     {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Beta", 0x392},    {"Ccedil", 0xC7},
    {"Chi", 0x3A7},      {"Dagger", 0x2021}, {"Delta", 0x394},   {"ETH", 0xD0},      {"Eacute", 0xC9},
    {"Ecirc", 0xCA},     {"Egrave", 0xC8},   {"Epsilon", 0x395}, {"Eta", 0x397},     {"Euml", 0xCB},
    {"Gamma", 0x393},    {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Igrave", 0xCC},   {"Iota", 0x399},
    {"Iuml", 0xCF},      {"Kappa", 0x39A},   {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Ntilde", 0xD1},
    {"Nu", 0x39D},       {"OElig", 0x152},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},
    {"Omega", 0x3A9},    {"Omicron", 0x39F}, {"Oslash", 0xD8},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"Phi", 0x3A6},      {"Pi", 0x3A0},      {"Prime", 0x2033},  {"Psi", 0x3A8},     {"Rho", 0x3A1},
    {"Scaron", 0x160},   {"Sigma", 0x3A3},   {"THORN", 0xDE},    {"Tau", 0x3A4},     {"Theta", 0x398},
    {"Uacute", 0xDA},    {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Upsilon", 0x3A5}, {"Uuml", 0xDC},
    {"Xi", 0x39E},       {"Yacute", 0xDD},   {"Yuml", 0x178},    {"Zeta", 0x396},    {"aacute", 0xE1},
    {"acirc", 0xE2},     {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},   {"alefsym", 0x2135},
    {"alpha", 0x3B1},    {"amp", 0x26},      {"and", 0x2227},    {"ang", 0x2220},    {"apos", 0x27},
    {"aring", 0xE5},     {"asymp", 0x2248},  {"atilde", 0xE3},   {"auml", 0xE4},     {"bdquo", 0x201E},
    {"beta", 0x3B2},     {"brvbar", 0xA6},   {"bull", 0x2022},   {"cap", 0x2229},    {"ccedil", 0xE7},
    {"cedil", 0xB8},     {"cent", 0xA2},     {"chi", 0x3C7},     {"circ", 0x2C6},    {"clubs", 0x2663},
    {"cong", 0x2245},    {"copy", 0xA9},     {"crarr", 0x21B5},  {"cup", 0x222A},    {"curren", 0xA4},
    {"dArr", 0x21D3},    {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},      {"delta", 0x3B4},
    {"diams", 0x2666},   {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},
    {"empty", 0x2205},   {"emsp", 0x2003},   {"ensp", 0x2002},   {"epsilon", 0x3B5}, {"equiv", 0x2261},
    {"eta", 0x3B7},      {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"exist", 0x2203},
    {"fnof", 0x192},     {"forall", 0x2200}, {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},
    {"frasl", 0x2044},   {"gamma", 0x3B3},   {"ge", 0x2265},     {"gt", 0x3E},       {"hArr", 0x21D4},
    {"harr", 0x2194},    {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},
    {"iexcl", 0xA1},     {"igrave", 0xEC},   {"image", 0x2111},  {"infin", 0x221E},  {"int", 0x222B},
    {"iota", 0x3B9},     {"iquest", 0xBF},   {"isin", 0x2208},   {"iuml", 0xEF},     {"kappa", 0x3BA},
    {"lArr", 0x21D0},    {"lambda", 0x3BB},  {"lang", 0x2329},   {"laquo", 0xAB},    {"larr", 0x2190},
    {"lceil", 0x2308},   {"ldquo", 0x201C},  {"le", 0x2264},     {"lfloor", 0x230A}, {"lowast", 0x2217},
    {"loz", 0x25CA},     {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},
    {"macr", 0xAF},      {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},
    {"mu", 0x3BC},       {"nabla", 0x2207},  {"nbsp", 0xA0},     {"ndash", 0x2013},  {"ne", 0x2260},
    {"ni", 0x220B},      {"not", 0xAC},      {"notin", 0x2209},  {"nsub", 0x2284},   {"ntilde", 0xF1},
    {"nu", 0x3BD},       {"oacute", 0xF3},   {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},
    {"oline", 0x203E},   {"omega", 0x3C9},   {"omicron", 0x3BF}, {"oplus", 0x2295},  {"or", 0x2228},
    {"ordf", 0xAA},      {"ordm", 0xBA},     {"oslash", 0xF8},   {"otilde", 0xF5},   {"otimes", 0x2297},
    {"ouml", 0xF6},      {"para", 0xB6},     {"part", 0x2202},   {"permil", 0x2030}, {"perp", 0x22A5},
    {"phi", 0x3C6},      {"pi", 0x3C0},      {"piv", 0x3D6},     {"plusmn", 0xB1},   {"pound", 0xA3},
    {"prime", 0x2032},   {"prod", 0x220F},   {"prop", 0x221D},   {"psi", 0x3C8},     {"quot", 0x22},
    {"rArr", 0x21D2},    {"radic", 0x221A},  {"rang", 0x232A},   {"raquo", 0xBB},    {"rarr", 0x2192},
    {"rceil", 0x2309},   {"rdquo", 0x201D},  {"real", 0x211C},   {"reg", 0xAE},      {"rfloor", 0x230B},
    {"rho", 0x3C1},      {"rlm", 0x200F},    {"rsaquo", 0x203A}, {"rsquo", 0x2019},  {"sbquo", 0x201A},
    {"scaron", 0x161},   {"sdot", 0x22C5},   {"sect", 0xA7},     {"shy", 0xAD},      {"sigma", 0x3C3},
    {"sigmaf", 0x3C2},   {"sim", 0x223C},    {"spades", 0x2660}, {"sub", 0x2282},    {"sube", 0x2286},
    {"sum", 0x2211},     {"sup", 0x2283},    {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},
    {"supe", 0x2287},    {"szlig", 0xDF},    {"tau", 0x3C4},     {"there4", 0x2234}, {"theta", 0x3B8},
    {"thetasym", 0x3D1}, {"thinsp", 0x2009}, {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},
    {"trade", 0x2122},   {"uArr", 0x21D1},   {"uacute", 0xFA},   {"uarr", 0x2191},   {"ucirc", 0xFB},
    {"ugrave", 0xF9},    {"uml", 0xA8},      {"upsih", 0x3D2},   {"upsilon", 0x3C5}, {"uuml", 0xFC},
    {"weierp", 0x2118},  {"xi", 0x3BE},      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},
    {"zeta", 0x3B6},     {"zwj", 0x200D},    {"zwnj", 0x200C}};

std::optional<char32_t> html_entity(std::string_view name) {
  const auto find = [](std::string_view wanted) -> std::optional<char32_t> {
    const auto* at = std::lower_bound(std::begin(kHtmlEntities), std::end(kHtmlEntities), wanted,
                                      [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (at == std::end(kHtmlEntities) || at->first != wanted) return std::nullopt;
    return at->second;
  };
  // Names are case-sensitive ("&Ouml;" and "&ouml;" differ); one written all in capitals ("&AMP;",
  // "&COPY;") is taken as its small form, as browsers take the common ones.
  if (auto exact = find(name)) return exact;
  return find(base::ascii_lower(name));
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  auto lower_at = [&](std::size_t pos, std::string_view word) {
    return pos + word.size() <= html.size() && base::ascii_iequals(html.substr(pos, word.size()), word);
  };
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const auto end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag = base::ascii_lower(html.substr(i + 1, end - i - 1));
      const bool closing = !tag.empty() && tag[0] == '/';
      std::string name = tag.substr(closing ? 1 : 0);
      name = name.substr(0, name.find_first_of(" \t\r\n/"));
      if (!closing && (name == "script" || name == "style" || name == "head")) {
        const std::string close = "</" + name;
        std::size_t skip = end;
        while (skip < html.size() && !lower_at(skip, close)) ++skip;
        const auto after = html.find('>', skip);
        i = after == std::string_view::npos ? html.size() : after + 1;
        continue;
      }
      if (name == "br" || name == "p" || name == "div" || name == "tr" || name == "li" || name == "h1" ||
          name == "h2" || name == "h3" || name == "h4" || name == "table" || name == "blockquote") {
        out.push_back('\n');
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      const auto end = html.find(';', i);
      if (end != std::string_view::npos && end - i <= 10) {
        const std::string written(html.substr(i + 1, end - i - 1));
        const std::string entity = base::ascii_lower(written);
        std::optional<char32_t> code;
        if (entity == "nbsp") {
          code = U' ';  // the text is cleaned of runs of blanks like any other white space
        } else if (!written.empty() && written[0] != '#') {
          code = html_entity(written);
        }
        if (entity.size() > 1 && entity[0] == '#') {
          try {
            const unsigned long value =
                entity[1] == 'x' ? std::stoul(entity.substr(2), nullptr, 16) : std::stoul(entity.substr(1));
            if (value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF))
              code = static_cast<char32_t>(value);
          } catch (...) {
          }
        }
        if (code) {
          base::utf8_append(out, *code);
          i = end + 1;
          continue;
        }
      }
    }
    if (c == '\r' || c == '\n' || c == '\t') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

}  // namespace nivora::mail
