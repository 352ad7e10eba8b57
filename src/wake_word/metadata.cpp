// Reading and checking the model's metadata file.
#include "src/wake_word/metadata.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/utf8.hpp"
#include "src/wake_word/features.hpp"
#include "src/wake_word/numbers.hpp"
#include "src/wake_word/strict_json.hpp"

namespace nivora::wake_word {

namespace {

using Json = nlohmann::json;

// Reads the typed fields of one record, naming the first problem as the JSON reader does.
class RecordReader {
 public:
  // The document is held by reference and must outlive the reader. The pointer is a JSON pointer,
  // empty for the root; the name appears only in the message for a record that is not an object.
  RecordReader(const StrictDocument& doc, std::string pointer, std::string name)
      : doc_(doc), pointer_(std::move(pointer)), name_(std::move(name)) {}

  // The record itself must be an object.
  [[nodiscard]] std::expected<const Json*, std::string> object() const {
    // at() throws when the pointer leads nowhere, so a nested record's presence must be checked
    // through its parent's field() before its reader is used.
    const Json& value = pointer_.empty() ? doc_.root() : doc_.root().at(Json::json_pointer(pointer_));
    if (!value.is_object()) return std::unexpected(mismatch(value, "struct " + name_, pointer_));
    return &value;
  }

  // Finds a member and returns a pointer into the document, valid as long as the document is. A
  // missing key is reported at the record's place, since the key has none of its own; a key
  // holding null is found here and fails later as a wrong type.
  std::expected<const Json*, std::string> field(const std::string& key) const {
    auto record = object();
    if (!record) return std::unexpected(record.error());
    auto it = (*record)->find(key);
    if (it == (*record)->end()) return std::unexpected("missing field `" + key + "`" + doc_.where(pointer_));
    return &*it;
  }

  // Accepts only numbers stored as unsigned integers. 16000 passes, -5 is an invalid value, and
  // 16000.0 or "16000" is an invalid type.
  std::expected<std::uint64_t, std::string> u64(const std::string& key) const {
    auto value = field(key);
    if (!value) return std::unexpected(value.error());
    const Json& v = **value;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // is_number_integer() is true for unsigned numbers too, so this test must follow the unsigned
    // one; only signed integers get here.
    if (v.is_number_integer()) {
      return std::unexpected("invalid value: " + describe_json_value(v) + ", expected u64" + at(key));
    }
    return std::unexpected(mismatch(v, "u64", pointer_ + "/" + key));
  }
  // Integers are accepted as well: 80 reads as 80.0. The second parameter changes only the type
  // named in the error.
  std::expected<double, std::string> f64(const std::string& key, const char* expected = "f64") const {
    auto value = field(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number()) return std::unexpected(mismatch(**value, expected, pointer_ + "/" + key));
    return (*value)->get<double>();
  }
  // Reads as double and narrows, passing "f32" so that an error names the type the caller asked
  // for.
  std::expected<float, std::string> f32(const std::string& key) const {
    auto value = f64(key, "f32");
    if (!value) return std::unexpected(value.error());
    return static_cast<float>(*value);
  }
  std::expected<bool, std::string> boolean(const std::string& key) const {
    auto value = field(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(mismatch(**value, "a boolean", pointer_ + "/" + key));
    return (*value)->get<bool>();
  }
  std::expected<std::string, std::string> text(const std::string& key) const {
    auto value = field(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(mismatch(**value, "a string", pointer_ + "/" + key));
    return (*value)->get<std::string>();
  }

 private:
  std::string at(const std::string& key) const { return doc_.where(pointer_ + "/" + key); }
  std::string mismatch(const Json& value, const std::string& expected, const std::string& pointer) const {
    return "invalid type: " + describe_json_value(value) + ", expected " + expected + doc_.where(pointer);
  }

  const StrictDocument& doc_;
  std::string pointer_;
  std::string name_;
};

// Returns from the enclosing function at the first error, otherwise assigns the value. The loop
// that runs once makes the macro a single statement, and the local variable keeps the expression
// from being evaluated twice.
#define NIVORA_READ(target, expr)                                \
  do {                                                           \
    auto read_value = (expr);                                    \
    if (!read_value) return std::unexpected(read_value.error()); \
    target = *read_value;                                        \
  } while (false)

// Reads the fields in a fixed order and stops at the first one missing or of the wrong type, so
// that order decides which problem is reported. {"features":{}} fails on `sample_rate`, before
// `runtime` is looked at. Ranges are left to problems_of().
std::expected<WakeWordMetadata, std::string> read_metadata(const StrictDocument& doc) {
  WakeWordMetadata m;
  RecordReader top(doc, "", "WakeWordMetadata");
  if (auto record = top.object(); !record) return std::unexpected(record.error());
  // Proves that the key exists before a reader is pointed at it; otherwise a file without it would
  // end in an exception instead of an error text.
  if (auto f = top.field("features"); !f) return std::unexpected(f.error());
  RecordReader features(doc, "/features", "FeatureConfig");
  NIVORA_READ(m.features.sample_rate, features.u64("sample_rate"));
  NIVORA_READ(m.features.window_samples, features.u64("window_samples"));
  NIVORA_READ(m.features.n_fft, features.u64("n_fft"));
  NIVORA_READ(m.features.win_length, features.u64("win_length"));
  NIVORA_READ(m.features.hop_length, features.u64("hop_length"));
  NIVORA_READ(m.features.n_mels, features.u64("n_mels"));
  NIVORA_READ(m.features.f_min, features.f64("f_min"));
  NIVORA_READ(m.features.f_max, features.f64("f_max"));
  NIVORA_READ(m.features.center, features.boolean("center"));
  NIVORA_READ(m.features.mel_scale, features.text("mel_scale"));
  NIVORA_READ(m.features.mel_norm, features.text("mel_norm"));
  NIVORA_READ(m.features.log_floor, features.f32("log_floor"));
  if (auto r = top.field("runtime"); !r) return std::unexpected(r.error());
  RecordReader runtime(doc, "/runtime", "RuntimeConfig");
  NIVORA_READ(m.runtime.stride_ms, runtime.u64("stride_ms"));
  NIVORA_READ(m.runtime.votes_required, runtime.u64("votes_required"));
  NIVORA_READ(m.runtime.vote_window, runtime.u64("vote_window"));
  NIVORA_READ(m.runtime.cooldown_ms, runtime.u64("cooldown_ms"));
  NIVORA_READ(m.runtime.default_threshold, runtime.f32("default_threshold"));
  return m;
}

#undef NIVORA_READ

// Quotes a string for a message and escapes quotes, backslashes and control characters, so that
// odd text from the file stays visible on one line. Bytes from 0x80 on pass unchanged, which keeps
// UTF-8 letters whole.
std::string debug_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative there
        // and be taken for a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Collects every problem instead of stopping at the first, so one message can list them all. An
// empty result means the metadata is accepted.
std::vector<std::string> problems_of(const WakeWordMetadata& m) {
  std::vector<std::string> problems;
  const RuntimeConfig& r = m.runtime;
  // Both ends are excluded: 0 and 1 are refused, as are NaN and infinity.
  if (!(std::isfinite(r.default_threshold) && r.default_threshold > 0.0F && r.default_threshold < 1.0F)) {
    problems.push_back("default_threshold " + plain_float(r.default_threshold) + " вне диапазона (0, 1)");
  }
  // The upper bound of votes_required is the window itself, so it is checked only once the window
  // is valid. A window of 5 with 6 votes gives a range of 1..=5 in the message.
  if (r.vote_window < 1 || r.vote_window > 16) {
    problems.push_back("vote_window " + std::to_string(r.vote_window) + " вне диапазона 1..=16");
  } else if (r.votes_required < 1 || r.votes_required > r.vote_window) {
    problems.push_back("votes_required " + std::to_string(r.votes_required) +
                       " вне диапазона 1..=" + std::to_string(r.vote_window));
  }
  if (r.stride_ms < 10 || r.stride_ms > 1000) {
    problems.push_back("stride_ms " + std::to_string(r.stride_ms) + " вне диапазона 10..=1000");
  }
  // Zero is allowed and means no pause between detections.
  if (r.cooldown_ms > 60000) problems.push_back("cooldown_ms " + std::to_string(r.cooldown_ms) + " больше 60000");

  const FeatureConfig& f = m.features;
  auto mismatch = [&](const char* field, const std::string& file, const std::string& build) {
    problems.push_back(std::string(field) + ": в metadata " + file + ", в сборке " + build);
  };
  // A hop_length of 128 in the file is reported against the build's 160.
  auto integer = [&](const char* field, std::uint64_t file, std::uint64_t build) {
    if (file != build) mismatch(field, std::to_string(file), std::to_string(build));
  };
  integer("sample_rate", f.sample_rate, kSampleRate);
  integer("window_samples", f.window_samples, kWindowSamples);
  integer("n_fft", f.n_fft, kFftLength);
  // The Hann window spans the whole FFT, so the window length is compared with the FFT length.
  integer("win_length", f.win_length, kFftLength);
  integer("hop_length", f.hop_length, kHop);
  integer("n_mels", f.n_mels, kMelBands);
  // Exact comparison is intended: these are parameters to match, not measured values, and 80 and
  // 80.0 read as the same double.
  if (f.f_min != kMinHz) mismatch("f_min", debug_float(f.f_min), debug_float(kMinHz));
  if (f.f_max != kMaxHz) mismatch("f_max", debug_float(f.f_max), debug_float(kMaxHz));
  // Both sides are floats. Compared as a double, 1e-10 from the file would differ from the float
  // constant.
  if (f.log_floor != kLogFloor) mismatch("log_floor", debug_float(f.log_floor), debug_float(kLogFloor));
  // The extractor starts frame t at sample t * kHop without padding, which gives 147 frames; a
  // model made for centred frames would need other input.
  if (f.center) mismatch("center", "true", "false");
  if (f.mel_scale != "slaney") mismatch("mel_scale", debug_text(f.mel_scale), debug_text("slaney"));
  if (f.mel_norm != "slaney") mismatch("mel_norm", debug_text(f.mel_norm), debug_text("slaney"));
  return problems;
}

}  // namespace

// Syntax and field errors end the work with a single cause. Only a fully read record reaches the
// range and build checks, whose problems are joined with "; " after the path.
std::expected<WakeWordMetadata, std::string> parse_wake_word_metadata(const std::string& text,
                                                                      const std::string& path) {
  auto doc = StrictDocument::parse(text);
  if (!doc) return std::unexpected(path + ": некорректный JSON — " + doc.error());
  auto metadata = read_metadata(*doc);
  if (!metadata) return std::unexpected(path + ": некорректный JSON — " + metadata.error());
  const auto problems = problems_of(*metadata);
  if (problems.empty()) return metadata;
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return std::unexpected(path + ": " + joined);
}

std::expected<WakeWordMetadata, std::string> load_wake_word_metadata(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // On Linux a stream can open a directory and fail only when read, so directories are tested for
  // separately.
  if (!in || std::filesystem::is_directory(path, ec)) {
    const int code = std::filesystem::is_directory(path, ec) ? EISDIR : errno;
    // When no error code was left behind, ENOENT stands in, so the message does not describe a
    // success.
    return std::unexpected("не удалось прочитать " + path.string() + ": " +
                           std::error_code(code == 0 ? ENOENT : code, std::system_category()).message());
  }
  std::ostringstream bytes;
  // An empty file sets the fail bit on the string stream only and leaves the text empty; the
  // parser then decides what to say.
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected("не удалось прочитать " + path.string() + ": ошибка чтения");
  const std::string text = bytes.str();
  // Checked before parsing, so a wrong encoding is reported as a read failure and not as bad JSON.
  if (!base::is_valid_utf8(text)) {
    return std::unexpected("не удалось прочитать " + path.string() + ": stream did not contain valid UTF-8");
  }
  return parse_wake_word_metadata(text, path.string());
}

// ordered_json keeps the keys in the order of insertion.
nlohmann::ordered_json runtime_reply(const RuntimeConfig& runtime) {
  nlohmann::ordered_json reply;
  reply["strideMs"] = runtime.stride_ms;
  reply["votesRequired"] = runtime.votes_required;
  reply["voteWindow"] = runtime.vote_window;
  reply["cooldownMs"] = runtime.cooldown_ms;
  reply["defaultThreshold"] = float_json(runtime.default_threshold);
  return reply;
}

}  // namespace nivora::wake_word
