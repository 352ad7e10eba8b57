// The bridge's socket server, its connections (a reader and a writer thread each), the request call
// and the bridge_tabs command.
#include "src/browser/bridge.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/modules.hpp"
#include "src/browser/bridge_channel.hpp"
#include "src/core/app.hpp"
#include "tools/panic.hpp"
#include "tools/tool_reply.hpp"
#include "tools/trace.hpp"
#include "tools/unix_socket.hpp"

namespace nivora::browser {

namespace fs = std::filesystem;

namespace {

// Runs the application's end of a line-based JSON channel to a browser host over a Unix socket.
// The server thread accepts a peer, checks its user and program and gives it the single connection
// slot; a reader thread then handles incoming lines while a writer thread drains the outgoing
// queue. request registers a waiter under a new id, queues the line and sleeps until
// handle_message delivers the reply, detach drops it or the time runs out. Where locks nest,
// connection_mutex_ is taken first, then a queue's mutex or pending_mutex_, and a waiter's mutex
// last; keep that order to avoid deadlock.
void note(const std::string& message) {
  tools::trace_note_line("bridge", message);
}

std::string errno_text() {
  return std::strerror(errno);
}

// The writer of one connection: the queued lines in order, until the connection leaves the slot and
// its queue is empty, or a write fails.
void write_lines(int fd, const std::shared_ptr<BridgeConnection::Outgoing>& out) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(out->mutex);
      out->changed.wait(lock, [&] { return !out->lines.empty() || out->closed; });
      // The wait ends with an empty queue only when closed is set, so lines queued before the
      // close are still taken first.
      if (out->lines.empty()) return;
      line = std::move(out->lines.front());
      out->lines.pop_front();
    }
    // The write happens outside the lock, so a slow peer does not hold up send_line.
    if (!send_all(fd, line)) {
      std::lock_guard lock(out->mutex);
      // From here on send_line fails, which is how request learns that the channel is broken.
      out->writer_ended = true;
      return;
    }
  }
}

}  // namespace

// True means that the line was queued, not that it was written. The shared queue is what changes,
// which is why the method can be const.
bool BridgeConnection::send_line(std::string text) const {
  std::lock_guard lock(out->mutex);
  if (out->writer_ended || out->closed) return false;
  text += '\n';
  out->lines.push_back(std::move(text));
  out->changed.notify_all();
  return true;
}

fs::path native_host_program() {
  auto folder = base::program_folder();
  return (folder ? *folder : fs::path(".")) / "native-host";
}

BridgeState::~BridgeState() {
  stop();
}

void BridgeState::start(BridgeOptions options) {
  // Set before the server thread starts, because peer_allowed reads it there without a lock.
  options_ = std::move(options);
  sockaddr_un address{};
  if (!tools::fill_unix_address(address, options_.socket)) {
    note("канал не создан: слишком длинный путь " + options_.socket.string());
    return;
  }
  // A socket left by an earlier run is replaced; one that another running process answers on stays its.
  struct stat info {};
  if (::lstat(options_.socket.c_str(), &info) == 0) {
    if (auto live = connect_bridge_socket(options_.socket)) {
      ::close(*live);
      note("канал не создан: " + options_.socket.string() + " уже обслуживает другой процесс");
      return;
    }
    // Only a dead socket is removed. Any other kind of file at this path is left alone, and the
    // bridge stays down.
    if (!S_ISSOCK(info.st_mode) || ::unlink(options_.socket.c_str()) != 0) {
      note("канал не создан: " + options_.socket.string() + " занят");
      return;
    }
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    note("канал не создан: " + errno_text());
    return;
  }
  // bind creates the socket file, so chmod has to come after it; listen comes last, when the mode
  // is already limited to the owner.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(options_.socket.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
    note("канал не создан: " + errno_text());
    ::close(listener);
    return;
  }
  listener_ = listener;
  {
    // Published only once the socket listens, so channel() stays empty after every early return
    // above.
    std::lock_guard lock(channel_mutex_);
    channel_ = options_.socket.string();
  }
  server_ = tools::spawn_named_thread("bridge-server", [this, listener] { serve(listener); });
}

void BridgeState::stop() {
  // The first call does the work, and the destructor's call after an explicit stop returns here.
  // The flag is not cleared again, so a stopped object cannot serve anew.
  if (stopping_.exchange(true)) return;
  // Shutting the listener down wakes accept4. The descriptor is closed only after the join, so
  // serve cannot end up using a number that has been given to another file.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  // listener_ is set only after a successful start, so the unlink below does not touch a socket
  // that belongs to another process.
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(options_.socket.c_str());
    listener_ = -1;
  }
  // The server thread has ended, so no new entries can appear. The copy lets the shutdowns run
  // without holding fds_mutex_, which the ending connection threads need.
  std::unordered_map<std::uint64_t, int> open;
  {
    std::lock_guard lock(fds_mutex_);
    open = fds_;
  }
  for (const auto& [id, fd] : open) ::shutdown(fd, SHUT_RDWR);
  // The connection threads end once their sockets are shut; they hold `this` until then.
  for (;;) {
    {
      std::lock_guard lock(fds_mutex_);
      if (fds_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool BridgeState::peer_allowed(int fd, std::string& why) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    why = "нет сведений о процессе: " + errno_text();
    return false;
  }
  if (peer.uid != ::getuid()) {
    why = "процесс другого пользователя (uid " + std::to_string(peer.uid) + ")";
    return false;
  }
  // The program the peer runs must be our native-host: the same file, whatever path led to it.
  struct stat program {};
  struct stat expected {};
  const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
  // Device and inode identify the file, so a symbolic link to the program matches as well. If
  // either stat fails, for example because host_program does not exist, the peer is refused.
  if (::stat(exe.c_str(), &program) != 0 || ::stat(options_.host_program.c_str(), &expected) != 0 ||
      program.st_dev != expected.st_dev || program.st_ino != expected.st_ino) {
    why = "процесс " + std::to_string(peer.pid) + " — не native-host приложения";
    return false;
  }
  return true;
}

void BridgeState::serve(int listener) {
  while (!stopping_.load()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      note("подключение к каналу сорвалось: " + errno_text());
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
      // An error that persists, such as a lack of free descriptors, would otherwise make this loop
      // spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string why;
    if (!peer_allowed(fd, why)) {
      note("подключение отклонено: " + why);
      ::close(fd);
      continue;
    }
    const std::uint64_t id = connection_counter_.fetch_add(1) + 1;
    bool taken;
    bool noted = false;
    {
      // The slot is taken before the connection's thread starts, so the first hello already finds
      // its connection. Requests may queue lines from this moment, and the writer picks them up
      // once it runs.
      std::lock_guard lock(connection_mutex_);
      taken = connection_.has_value();
      if (!taken) {
        connection_.emplace();
        connection_->id = id;
      } else {
        noted = std::exchange(refusal_noted_, true);
      }
    }
    if (taken) {
      // One host at a time: a second one is closed at once and may try again once the first has gone.
      // Its host keeps trying while its browser runs: the refusal is traced once while the first stays.
      if (!noted) note("второй хост отклонён: канал уже занят");
      ::close(fd);
      continue;
    }
    {
      // The entry must exist before the thread does, because the thread erases it at its end and
      // stop waits for the map to become empty.
      std::lock_guard lock(fds_mutex_);
      fds_[id] = fd;
    }
    note("хост браузера подключился");
    tools::spawn_named_thread("bridge-connection", [this, fd, id] { serve_connection(fd, id); }).detach();
  }
}

void BridgeState::serve_connection(int fd, std::uint64_t id) {
  std::shared_ptr<BridgeConnection::Outgoing> out;
  {
    std::lock_guard lock(connection_mutex_);
    // This copy of the pointer keeps the queue alive for the writer after the slot has been reset.
    if (connection_ && connection_->id == id) out = connection_->out;
  }
  std::thread writer;
  if (out) writer = tools::spawn_named_thread("bridge-writer", [fd, out] { write_lines(fd, out); });
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    // Both a failed read and a read without a line end the connection.
    if (!line || !*line) break;
    handle_message(**line, id);
  }
  detach(id);
  if (out) {
    {
      std::lock_guard lock(out->mutex);
      // detach leaves the queue alone when the slot no longer holds this id, so closed is set here
      // in any case; without it the join below could wait forever.
      out->closed = true;
      out->changed.notify_all();
    }
    ::shutdown(fd, SHUT_WR);
  }
  // The writer still uses fd, so it must end before the descriptor is closed.
  if (writer.joinable()) writer.join();
  ::close(fd);
  std::lock_guard lock(fds_mutex_);
  fds_.erase(id);
}

void BridgeState::handle_message(const std::string& line, std::uint64_t id) {
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  if (auto event = value.find("event"); event != value.end() && *event == Json("hello")) {
    std::lock_guard lock(connection_mutex_);
    // The id check keeps a late hello from a former host out of its successor's slot.
    if (connection_ && connection_->id == id) connection_->hello = std::move(value);
    return;
  }
  auto it = value.find("id");
  if (it == value.end() || !it->is_number_unsigned()) return;
  const auto request_id = it->get<std::uint64_t>();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(request_id);
    // An unknown id is a reply that came after its request gave up, or a second reply to the same
    // request; both are dropped.
    if (found == pending_.end()) return;
    waiter = std::move(found->second);
    pending_.erase(found);
  }
  // pending_mutex_ is already released here. The shared pointer keeps the waiter valid even if its
  // request has returned in the meantime.
  std::lock_guard lock(waiter->mutex);
  waiter->reply = std::move(value);
  waiter->done.notify_all();
}

void BridgeState::detach(std::uint64_t id) {
  std::lock_guard lock(connection_mutex_);
  // A reader that ends late must not clear the slot of a newer connection.
  if (!connection_ || connection_->id != id) return;
  {
    std::lock_guard out_lock(connection_->out->mutex);
    connection_->out->closed = true;
    connection_->out->changed.notify_all();
  }
  connection_.reset();
  refusal_noted_ = false;
  // Every request still waiting ends now: its host has gone.
  std::lock_guard pending_lock(pending_mutex_);
  for (auto& [request_id, waiter] : pending_) {
    std::lock_guard waiter_lock(waiter->mutex);
    waiter->dropped = true;
    waiter->done.notify_all();
  }
  pending_.clear();
}

std::expected<Json, base::Failure> BridgeState::request(const std::string& action, const Json& args,
                                                        std::chrono::seconds limit) {
  std::uint64_t id;
  {
    std::lock_guard lock(request_mutex_);
    id = ++request_counter_;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    // The waiter is registered before the line is queued, since the reply could otherwise arrive
    // while nobody is listed for it.
    std::lock_guard lock(pending_mutex_);
    pending_[id] = waiter;
  }
  const auto forget = [&] {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  };
  // dump without indentation escapes line breaks inside strings, so the message stays on one line.
  // Invalid UTF-8 is replaced, where the default handler would throw.
  const std::string text =
      Json{{"action", action}, {"args", args}, {"id", id}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard lock(connection_mutex_);
    if (!connection_) {
      forget();
      return std::unexpected(std::string(kBridgeNotConnected));
    }
    if (!connection_->send_line(text)) {
      {
        std::lock_guard out_lock(connection_->out->mutex);
        connection_->out->closed = true;
        connection_->out->changed.notify_all();
      }
      connection_.reset();
      forget();
      return std::unexpected(std::string(kBridgeBroken));
    }
  }
  std::optional<Json> reply;
  bool dropped = false;
  {
    std::unique_lock lock(waiter->mutex);
    // The predicate is tested before sleeping, so a reply or a drop that came earlier is not
    // missed.
    waiter->done.wait_for(lock, limit, [&] { return waiter->reply.has_value() || waiter->dropped; });
    reply = std::move(waiter->reply);
    dropped = waiter->dropped;
  }
  // The host went away before the answer: that is what the caller hears, at once, not a time limit.
  if (!reply && dropped) return std::unexpected(std::string(kBridgeBroken));
  if (!reply) {
    // Removes the entry so that a late reply finds no waiter. The dropped case needs no such step,
    // as detach has already cleared the map.
    forget();
    return std::unexpected(base::timed_out("Браузер не ответил за " + std::to_string(limit.count()) + " секунд"));
  }
  // Only a literal true counts as success; a success without data gives an empty object.
  if (reply->contains("ok") && (*reply)["ok"] == Json(true)) {
    return reply->contains("data") ? (*reply)["data"] : Json::object();
  }
  if (reply->contains("error") && (*reply)["error"].is_string())
    return std::unexpected(tools::reported_failure((*reply)["error"].get<std::string>(), reply->value("code", Json())));
  return std::unexpected(std::string("Расширение вернуло ошибку без описания"));
}

bool BridgeState::connected() {
  std::lock_guard lock(connection_mutex_);
  return connection_.has_value();
}

std::optional<Json> BridgeState::hello() {
  std::lock_guard lock(connection_mutex_);
  return connection_ ? connection_->hello : std::nullopt;
}

std::optional<std::string> BridgeState::channel() {
  std::lock_guard lock(channel_mutex_);
  return channel_;
}

std::shared_ptr<BridgeState> register_bridge(App& app) {
  auto state = std::make_shared<BridgeState>();
  if (auto socket = bridge_socket_path()) {
    state->start(BridgeOptions{*socket, native_host_program()});
  } else {
    note("папка канала недоступна (" + socket.error() + "): канал до браузера не поднят");
  }
  // The state is registered even when no socket could be set up; requests then answer with
  // kBridgeNotConnected.
  app.states().manage(state);
  app.commands().set_body("bridge_tabs", [state](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto tabs = state->request("list_tabs", Json::object(), std::chrono::seconds(3));
    if (!tabs) return command_error(std::move(tabs.error()));
    return std::move(*tabs);
  });
  return state;
}

}  // namespace nivora::browser
