// The stored heads of the chats, kept in "heads.cache" beside the chat files.
#include "src/conversations/head_cache.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "tools/trace.hpp"

namespace nivora::conversations {
namespace {

std::int64_t nanoseconds(const struct ::timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The next tab-ended field of `line` from `at`, moving `at` past its tab; nothing when there is no tab.
std::optional<std::string_view> field(std::string_view line, std::size_t& at) {
  const auto tab = line.find('\t', at);
  if (tab == std::string_view::npos) return std::nullopt;
  const auto value = line.substr(at, tab - at);
  at = tab + 1;
  return value;
}

template <class Number>
bool read_number(std::optional<std::string_view> text, Number& out) {
  if (!text || text->empty()) return false;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), out);
  return error == std::errc{} && end == text->data() + text->size();
}

// True when one of the eight bytes of `word` is a quote, a backslash or a control character (below 0x20):
// the bytes of a string that need a look of their own.
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | below_space) != 0;
}

// The end of the JSON string that opens at `at` (past its closing quote); npos when it is no JSON string.
// Every head of the heads file is checked at a start: the plain stretches are passed eight bytes a step.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at;;) {
    for (std::uint64_t word = 0; at + sizeof word <= text.size(); at += sizeof word) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if (has_special_byte(word)) break;
    }
    if (at >= text.size()) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') {
      ++at;
      continue;
    }
    if (++at >= text.size()) return std::string_view::npos;
    if (text[at] == 'u') {
      if (at + 4 >= text.size()) return std::string_view::npos;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text[at + k]))) return std::string_view::npos;
      }
      at += 5;
    } else if (std::string_view("\"\\/bfnrt").find(text[at]) != std::string_view::npos) {
      ++at;
    } else {
      return std::string_view::npos;
    }
  }
}

// The end of the JSON number, true, false or null at `at`; npos when there is none.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text.substr(at).starts_with(word)) return at + word.size();
  }
  const std::size_t start = at;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (at < text.size() && text[at] == '.' && (++at, !digits())) return std::string_view::npos;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return std::string_view::npos;
  }
  return at > start ? at : std::string_view::npos;
}

// A head as the store writes it: a compact JSON object whose values are strings, numbers, true, false or
// null (a head leaves a chat's objects and arrays out). The reply carries it as it is, so it is checked.
bool is_head_text(std::string_view text) {
  if (!text.starts_with('{') || !text.ends_with('}')) return false;
  if (text == "{}") return true;
  for (std::size_t at = 1;;) {
    if (at >= text.size() || text[at] != '"') return false;
    at = string_end(text, at);
    if (at == std::string_view::npos || at >= text.size() || text[at] != ':') return false;
    ++at;
    at = at < text.size() && text[at] == '"' ? string_end(text, at) : scalar_end(text, at);
    if (at == std::string_view::npos || at >= text.size()) return false;
    if (text[at] == '}') return at + 1 == text.size();
    if (text[at] != ',') return false;
    ++at;
  }
}

std::uint32_t hash_of(std::string_view id) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

// The entries of a heads file, each given to `take` with its id's and its head's places in `text`; false
// when anything in it is not as written (the file is then built anew). A head must be an object as the
// store writes it (or empty, for a file that is no chat).
template <class Take>
bool parse_entries(std::string_view text, const Take& take) {
  if (!text.starts_with(HeadCache::kFirstLine) || !text.ends_with('\n') || !base::is_valid_utf8(text)) return false;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;  // places are kept in 32 bits
  for (std::size_t at = HeadCache::kFirstLine.size(); at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    std::size_t in = 0;
    const auto id = field(line, in);
    FileStamp stamp;
    if (!id || !is_valid_file_id(*id) || !read_number(field(line, in), stamp.modified_ns) ||
        !read_number(field(line, in), stamp.changed_ns) || !read_number(field(line, in), stamp.size) ||
        !read_number(field(line, in), stamp.file)) {
      return false;
    }
    const std::string_view head = line.substr(in);
    if (!head.empty() && !is_head_text(head)) return false;
    take(stamp, at, id->size(), at + in, head.size());
    at = end + 1;
  }
  return true;
}

void append_line(std::string& text, std::string_view id, const FileStamp& stamp, std::string_view head) {
  text += id;
  for (const auto number : {stamp.modified_ns, stamp.changed_ns}) (text += '\t') += std::to_string(number);
  for (const auto number : {stamp.size, stamp.file}) (text += '\t') += std::to_string(number);
  (text += '\t') += head;
  text += '\n';
}

}  // namespace

FileStamp stamp_of(const struct ::stat& info) {
  return {nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_size),
          static_cast<std::uint64_t>(info.st_ino)};
}

HeadCache::HeadCache(Background background) : background_(std::move(background)) {}

HeadCache::Pass HeadCache::begin_pass(const fs::path& folder) {
  auto start = [this] {
    next_ = 0;
    pass_order_ = 0;
    out_of_order_ = 0;
    return Pass{++pass_, opened_};
  };
  {
    std::lock_guard guard(mutex_);
    if (folder_ == folder) return start();
  }
  std::string text;
  std::vector<Slot> slots;
  std::size_t used = 0;
  if (auto read = base::read_whole_file(folder / kFileName)) {
    text = std::move(*read);
    slots.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    auto take = [&](const FileStamp& stamp, std::size_t id_at, std::size_t id_size, std::size_t head_at,
                    std::size_t head_size) {
      Slot slot{.stamp = stamp,
                .id_at = static_cast<std::uint32_t>(id_at),
                .id_size = static_cast<std::uint32_t>(id_size),
                .head_at = static_cast<std::uint32_t>(head_at),
                .head_size = static_cast<std::uint32_t>(head_size)};
      slot.hash = hash_of(std::string_view(text).substr(id_at, id_size));
      slots.push_back(slot);
      used += id_size + head_size;
    };
    if (!parse_entries(text, take)) {
      text.clear();
      slots.clear();
      used = 0;
    }
  }
  std::lock_guard guard(mutex_);
  if (folder_ != folder) {  // else opened meanwhile by another caller
    folder_ = folder;
    ++opened_;
    text_ = std::move(text);
    slots_ = std::move(slots);
    used_bytes_ = used;
    dead_slots_ = 0;
    rebuild_index();  // a chat the file holds twice keeps its later line, as a rewrite of it would
    dirty_ = false;
  }
  return start();
}

std::uint32_t HeadCache::locate(std::string_view id, std::uint32_t hash) const {
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = index_[at];
    if (slot == kNone) return kNone;
    if (slots_[slot].hash == hash && id_of(slots_[slot]) == id) return slot;
  }
}

std::uint32_t HeadCache::slot_of(std::string_view id) {
  if (next_ < slots_.size() && id_of(slots_[next_]) == id) return next_;
  const std::uint32_t slot = locate(id, hash_of(id));
  if (slot != kNone) ++out_of_order_;
  return slot;
}

void HeadCache::insert_index(std::uint32_t slot) {
  // At most half full, so a probe ends soon at an empty place.
  if (2 * slots_.size() > index_.size()) {
    rebuild_index();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  const Slot& adding = slots_[slot];
  for (std::size_t at = adding.hash & mask;; at = (at + 1) & mask) {
    std::uint32_t& place = index_[at];
    if (place == kNone) {
      place = slot;
      return;
    }
    Slot& other = slots_[place];
    if (other.hash == adding.hash && id_of(other) == id_of(adding)) {
      if (other.live) forget(other);
      place = slot;
      return;
    }
  }
}

void HeadCache::rebuild_index() {
  std::size_t size = 16;
  while (size < 2 * slots_.size()) size *= 2;
  index_.assign(size, kNone);
  const auto count = static_cast<std::uint32_t>(slots_.size());
  for (std::uint32_t slot = 0; slot < count; ++slot) insert_index(slot);
}

void HeadCache::forget(Slot& slot) {
  if (!slot.live) return;
  slot.live = false;
  used_bytes_ -= slot.id_size + slot.head_size;
  ++dead_slots_;
  dirty_ = true;
}

std::uint32_t HeadCache::put(std::string_view id, std::optional<HeadEntry> entry, bool by_pass) {
  std::uint32_t slot = slot_of(id);
  if (!entry) {
    if (slot != kNone) forget(slots_[slot]);
    return kNone;
  }
  if (text_.size() + id.size() + entry->head.size() >= std::numeric_limits<std::uint32_t>::max()) compact_text();
  if (text_.size() + id.size() + entry->head.size() >= std::numeric_limits<std::uint32_t>::max()) return kNone;
  const auto id_at = static_cast<std::uint32_t>(text_.size());
  text_.append(id).append(entry->head);
  Slot updated{.stamp = entry->stamp,
               .seen = pass_,
               .id_at = id_at,
               .id_size = static_cast<std::uint32_t>(id.size()),
               .head_at = static_cast<std::uint32_t>(id_at + id.size()),
               .head_size = static_cast<std::uint32_t>(entry->head.size()),
               .hash = hash_of(id),
               .order = pass_order_++};
  if (slot == kNone) {
    slots_.push_back(updated);
    slot = static_cast<std::uint32_t>(slots_.size() - 1);
    insert_index(slot);
  } else {
    Slot& old = slots_[slot];
    if (old.live) {
      used_bytes_ -= old.id_size + old.head_size;
    } else {
      --dead_slots_;
    }
    old = updated;
  }
  used_bytes_ += updated.id_size + updated.head_size;
  dirty_ = true;
  if (by_pass) next_ = slot + 1;
  // Rewritten chats leave their old bytes behind: the buffer stays within twice what is in use.
  if (text_.size() > 2 * used_bytes_ + 65536) compact_text();
  return slot;
}

void HeadCache::compact_text() {
  std::string kept;
  kept.reserve(used_bytes_);
  for (Slot& slot : slots_) {
    if (!slot.live) continue;
    const auto at = static_cast<std::uint32_t>(kept.size());
    kept.append(id_of(slot)).append(head_of(slot));
    slot.id_at = at;
    slot.head_at = at + slot.id_size;
  }
  // A forgotten slot keeps no bytes; with an empty id no probe takes it for a chat.
  for (Slot& slot : slots_) {
    if (!slot.live) slot.id_at = slot.id_size = slot.head_at = slot.head_size = 0;
  }
  text_ = std::move(kept);
}

void HeadCache::compact_slots(bool reorder) {
  std::vector<std::uint32_t> order;
  if (reorder) {
    std::vector<std::uint32_t> by_place(pass_order_, kNone);
    std::vector<std::uint32_t> rest;
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
      const Slot& s = slots_[slot];
      if (!s.live) continue;
      if (s.order < by_place.size() && by_place[s.order] == kNone) {
        by_place[s.order] = slot;
      } else {
        rest.push_back(slot);
      }
    }
    for (const auto slot : by_place) {
      if (slot != kNone) order.push_back(slot);
    }
    order.insert(order.end(), rest.begin(), rest.end());
  } else {
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].live) order.push_back(slot);
    }
  }
  std::vector<Slot> kept;
  kept.reserve(order.size());
  for (const auto slot : order) kept.push_back(slots_[slot]);
  slots_ = std::move(kept);
  dead_slots_ = 0;
  next_ = 0;
  rebuild_index();
}

bool HeadCache::find(const Pass& pass, std::string_view id, const FileStamp& stamp, std::string& head) {
  std::lock_guard guard(mutex_);
  if (!is_open_pass(pass)) return false;
  const std::uint32_t slot = slot_of(id);
  if (slot == kNone) return false;
  Slot& found = slots_[slot];
  if (!found.live || found.stamp != stamp) return false;
  found.seen = pass_;
  found.order = pass_order_++;
  next_ = slot + 1;
  head.assign(head_of(found));
  return true;
}

void HeadCache::record(const Pass& pass, std::string_view id, std::optional<HeadEntry> entry) {
  std::lock_guard guard(mutex_);
  if (is_open_pass(pass)) put(id, std::move(entry), true);
}

void HeadCache::record(const fs::path& folder, std::string_view id, std::optional<HeadEntry> entry) {
  std::lock_guard guard(mutex_);
  if (folder_ == folder) put(id, std::move(entry), false);
}

void HeadCache::keep_seen(const Pass& pass) {
  std::lock_guard guard(mutex_);
  if (!is_open_pass(pass)) return;
  // A pass begun meanwhile marks what it sees with its later number, so two passes at once keep both's.
  for (Slot& slot : slots_) {
    if (slot.seen < pass.number) forget(slot);
  }
  // Only the latest pass's order is whole; a list the page asks for next goes the same way.
  const bool reorder = pass.number == pass_ && out_of_order_ > (slots_.size() - dead_slots_) / 8;
  if (dead_slots_ > 0 || reorder) compact_slots(reorder);
  // The heads file takes the new order too, so that the next start walks it front to back as well.
  if (reorder) dirty_ = true;
  if (text_.size() > 2 * used_bytes_ + 65536) compact_text();
}

std::size_t HeadCache::size_hint() const {
  std::lock_guard guard(mutex_);
  return used_bytes_;
}

void HeadCache::save_if_changed() {
  {
    std::lock_guard guard(mutex_);
    if (!dirty_ || save_queued_) return;
    save_queued_ = true;
  }
  auto run = [self = shared_from_this()] { self->save(); };
  if (background_) {
    background_(std::move(run));
  } else {
    run();
  }
}

void HeadCache::save() {
  std::lock_guard writing(write_mutex_);
  std::string text;
  fs::path folder;
  {
    std::lock_guard guard(mutex_);
    save_queued_ = false;
    if (!dirty_ || !folder_) return;
    dirty_ = false;
    text.reserve(kFirstLine.size() + used_bytes_ + 64 * (slots_.size() - dead_slots_));
    text = kFirstLine;
    for (const Slot& slot : slots_) {
      if (slot.live) append_line(text, id_of(slot), slot.stamp, head_of(slot));
    }
    folder = *folder_;
  }
  auto written = base::write_file_durably(folder / kFileName, text, {.temporary = folder / kTempName});
  if (written) return;
  // The chats themselves are safe; the next change tries again, and until then changed chats are read.
  tools::trace_note_line("chats", "heads.cache не записан: " + base::os_error_text(written.error()));
  std::lock_guard guard(mutex_);
  if (folder_ == folder) dirty_ = true;
}

}  // namespace nivora::conversations
