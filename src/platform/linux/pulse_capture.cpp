// PulseAudio's asynchronous interface on a threaded main loop of its own per connection: sources by
// introspection, a record stream of 32-bit floats at the source's own rate and channel count.
#include "src/platform/linux/pulse_capture.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <mutex>

namespace nivora::platform {

namespace {

// What open() returns when the server lists no source other than monitors.
constexpr const char* kNoMicrophone = "В системе нет доступного микрофона";

// A copy of what the server tells about a source, whose own record is valid only during the
// listing callback. `monitor` marks a source that records a sink's output; such sources are
// neither listed nor opened as microphones.
struct SourceFacts {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One connection to the server with its own loop thread. Every call into PulseAudio holds the loop's lock.
class PulseConnection {
 public:
  // Blocks until the server accepts the connection or refuses it. Each early return destroys
  // `self`, and the destructor copes with every half-built stage. With NOAUTOSPAWN a missing
  // server is an error and is not started from here.
  static std::expected<std::unique_ptr<PulseConnection>, std::string> connect() {
    auto self = std::unique_ptr<PulseConnection>(new PulseConnection());
    if (self->loop_ == nullptr) return std::unexpected(std::string("PulseAudio: main loop not created"));
    pa_threaded_mainloop_set_name(self->loop_, "nivora-audio");
    self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), "NIVORA");
    if (self->context_ == nullptr) return std::unexpected(std::string("PulseAudio: context not created"));
    pa_context_set_state_callback(self->context_, &PulseConnection::on_context_state, self.get());
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(self->error_text());
    }
    // Held before the thread starts, so that no state change can signal between the check of the
    // state below and the wait.
    self->lock();
    if (pa_threaded_mainloop_start(self->loop_) < 0) {
      self->unlock();
      return std::unexpected(std::string("PulseAudio: main loop not started"));
    }
    self->started_ = true;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(self->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string text = self->error_text();
        // Released before `self` is destroyed: the destructor stops the loop thread, which must
        // not be done with the lock held.
        self->unlock();
        return std::unexpected(text);
      }
      // Gives up the lock while it sleeps and takes it again on waking. Intermediate states also
      // wake it, so the state is read anew on each round.
      pa_threaded_mainloop_wait(self->loop_);
    }
    self->unlock();
    return self;
  }

  // `started_` tells whether a loop thread exists to lock against and to stop. The callback is
  // cleared first because disconnecting changes the state and would call it. The loop is stopped
  // without the lock, since the thread may need it to finish, and freed last because the context
  // uses its API. Must not run on the loop thread, which cannot stop itself.
  ~PulseConnection() {
    if (context_ != nullptr) {
      if (started_) lock();
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) unlock();
    }
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  [[nodiscard]] pa_context* context() const { return context_; }

  // Runs an operation to its end; the caller holds the lock.
  void finish(pa_operation* operation) {
    // PulseAudio returns null when a request could not be issued; there is nothing to wait for
    // then.
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(operation);
  }

  // The context keeps only its latest error, so this is read before further calls and, once the
  // loop runs, under the lock.
  [[nodiscard]] std::string error_text() const {
    return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context_));
  }

  // The server's default source and every source; the caller holds the lock.
  std::expected<std::pair<std::string, std::vector<SourceFacts>>, std::string> sources() {
    // Lives on this stack frame while the loop thread writes to it, which holds because finish()
    // returns only when the operation has ended.
    struct Collect {
      PulseConnection* self;
      std::string default_name;
      std::vector<SourceFacts> sources;
    } collect{this, {}, {}};
    finish(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* c = static_cast<Collect*>(data);
          // Without an answer the name stays empty, and then no source counts as the default.
          if (info != nullptr && info->default_source_name != nullptr) c->default_name = info->default_source_name;
          c->self->signal();
        },
        &collect));
    pa_operation* listing = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* c = static_cast<Collect*>(data);
          // Called once for each source with `eol` 0, then a last time with `eol` set and no
          // source. The strings are copied because `info` is gone after the call.
          if (eol == 0 && info != nullptr) {
            c->sources.push_back(SourceFacts{
                info->name != nullptr ? info->name : "", info->description != nullptr ? info->description : "",
                info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec, info->channel_map});
          }
          c->self->signal();
        },
        &collect);
    if (listing == nullptr) return std::unexpected(error_text());
    finish(listing);
    // A connection lost during the listing also ends the operation, and a partial list would look
    // complete.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(error_text());
    return std::make_pair(collect.default_name, std::move(collect.sources));
  }

 private:
  PulseConnection() : loop_(pa_threaded_mainloop_new()) {}
  // Runs on the loop thread with the lock held and wakes connect() or finish(), which then look at
  // the state themselves.
  static void on_context_state(pa_context*, void* data) { static_cast<PulseConnection*>(data)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// A record stream together with the connection it runs on. After start() the audio and errors
// reach the callbacks on the loop thread with the lock held, so a slow callback holds up the whole
// connection. The three flags are guarded by the same lock.
class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> connection, CaptureCallbacks callbacks, std::uint32_t channels)
      : connection_(std::move(connection)), callbacks_(std::move(callbacks)), channels_(channels) {}

  ~PulseStream() override {
    // With the lock held no callback is running, and once they are cleared none can begin, so
    // `this` may go away after the unlock. The connection's destructor then stops the thread; for
    // that reason a stream must not be destroyed from within its own callbacks.
    connection_->lock();
    stopping_ = true;
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    connection_->unlock();
  }

  // For open(), which has given its connection away but must still hold the lock around start().
  void lock_connection() { connection_->lock(); }
  void unlock_connection() { connection_->unlock(); }

  // Connects the record stream and waits until it runs; the caller holds the lock.
  std::expected<void, std::string> start(const SourceFacts& source) {
    // Rate, channels and channel map are the source's own, so only the sample format may need
    // converting.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source.spec.rate, source.spec.channels};
    stream_ = pa_stream_new(connection_->context(), "wake word", &spec, &source.map);
    if (stream_ == nullptr) return std::unexpected(connection_->error_text());
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    // Replaces the connection's own callback; the new one signals too, so waits on the loop still
    // wake.
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
    pa_buffer_attr attr;
    // All bits set leaves a value to the server. Only `fragsize` matters much here: at 48000 Hz
    // with 2 channels, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));  // 20 ms blocks
    // ADJUST_LATENCY lets the server tune the source's latency to `fragsize`. DONT_MOVE keeps the
    // stream on the chosen source, so losing that source ends the stream instead of silently
    // recording from another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->error_text());
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(connection_->error_text());
      connection_->wait();
    }
    // Set only now, so that a failure while connecting is returned by start() and not reported
    // through the error callback as well.
    running_ = true;
    return {};
  }

 private:
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      // Length 0 means an empty buffer, and then there is nothing that may be dropped.
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
      // Null bytes with a length are a hole in the recording: no audio is passed on, but the
      // fragment is still dropped below.
      if (bytes != nullptr && !self->stopping_ && self->callbacks_.data) {
        // Bytes become frames: 7680 bytes with 2 channels are 7680 / (4 * 2) = 960.
        self->callbacks_.data(static_cast<const float*>(bytes), length / (sizeof(float) * self->channels_),
                              self->channels_);
      }
      // Peeking does not consume; without the drop the same fragment would come back on each
      // round.
      pa_stream_drop(stream);
    }
  }
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    // Wakes start(), which waits for the stream to become ready or fail.
    self->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->running_ && !self->stopping_ && !PA_STREAM_IS_GOOD(state)) self->fail();
  }
  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->connection_->signal();
    if (self->running_ && !self->stopping_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->fail();
  }
  void fail() {
    // One lost connection can end both the context and the stream, and each has its own callback;
    // only the first is reported.
    if (reported_) return;
    reported_ = true;
    const int code = pa_context_errno(connection_->context());
    if (callbacks_.error) {
      callbacks_.error(std::string("микрофон отключён: ") + (code != 0 ? pa_strerror(code) : "поток закрыт"));
    }
  }

  // Declared first and so destroyed last, after the callbacks, which the destructor body has
  // already detached from the loop.
  std::unique_ptr<PulseConnection> connection_;
  CaptureCallbacks callbacks_;
  std::uint32_t channels_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool stopping_ = false;
  bool reported_ = false;
};

class PulseCapture final : public AudioCapture {
 public:
  // Uses a connection of its own that closes on return, so listing does not touch a running
  // capture.
  std::expected<std::vector<AudioInput>, std::string> inputs() override {
    auto connection = PulseConnection::connect();
    if (!connection) return std::unexpected(connection.error());
    (*connection)->lock();
    auto listed = (*connection)->sources();
    (*connection)->unlock();
    if (!listed) return std::unexpected(listed.error());
    std::vector<AudioInput> inputs;
    for (const auto& source : listed->second) {
      if (source.monitor) continue;
      // A source without a description is shown by its name. When the server's default is a
      // monitor, no entry is marked as default.
      inputs.push_back(AudioInput{source.name, source.description.empty() ? source.name : source.description,
                                  source.name == listed->first});
    }
    return inputs;
  }

  std::expected<OpenedCapture, std::string> open(const std::optional<std::string>& input,
                                                 CaptureCallbacks callbacks) override {
    auto connected = PulseConnection::connect();
    if (!connected) return std::unexpected(connected.error());
    std::unique_ptr<PulseConnection> connection = std::move(*connected);
    connection->lock();
    auto listed = connection->sources();
    if (!listed) {
      connection->unlock();
      return std::unexpected(listed.error());
    }
    const auto& [default_name, sources] = *listed;
    auto find = [&](const std::string& name) -> const SourceFacts* {
      auto it = std::find_if(sources.begin(), sources.end(),
                             [&](const SourceFacts& s) { return !s.monitor && s.name == name; });
      return it == sources.end() ? nullptr : &*it;
    };
    // The requested source comes first, then the server's default, then the first microphone. A
    // requested name that is no longer there falls through without an error, so the caller learns
    // from the result which source was opened.
    const SourceFacts* chosen = input ? find(*input) : nullptr;
    if (chosen == nullptr) chosen = find(default_name);
    if (chosen == nullptr) {
      auto first = std::find_if(sources.begin(), sources.end(), [](const SourceFacts& s) { return !s.monitor; });
      if (first != sources.end()) chosen = &*first;
    }
    if (chosen == nullptr) {
      connection->unlock();
      return std::unexpected(std::string(kNoMicrophone));
    }
    const SourceFacts source = *chosen;
    connection->unlock();
    auto stream = std::make_unique<PulseStream>(std::move(connection), std::move(callbacks), source.spec.channels);
    // The connection now belongs to the stream, whose lock is the connection's.
    auto* raw = stream.get();
    raw->lock_connection();
    auto started = raw->start(source);
    // Released before a failed start returns, because destroying the stream stops the loop thread.
    raw->unlock_connection();
    if (!started) return std::unexpected(started.error());
    return OpenedCapture{std::move(stream), source.name, source.description, source.spec.rate, source.spec.channels};
  }
};

}  // namespace

std::shared_ptr<AudioCapture> make_pulse_capture() {
  return std::make_shared<PulseCapture>();
}

}  // namespace nivora::platform
