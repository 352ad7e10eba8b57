// The backend client's session, token refresh and request core.
#include "src/backend/backend_state.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>

#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::backend {

namespace {

using std::chrono::milliseconds;

// Bodies never throw on odd bytes: invalid UTF-8 in a string is replaced, not an exception.
std::string to_body(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The four characters are JSON's whitespace. Empty text is blank too, since all_of over nothing is
// true.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// For a 2xx reply that is not JSON, the description goes into the error's message and the
// diagnostics become its details.
struct ParseFailure {
  std::string description;
  Json diagnostics;
};

std::expected<Json, ParseFailure> parse_reply_text(const std::string& text) {
  // An empty reply, such as that of a 204, reads as null and not as a parse error.
  if (is_blank(text)) return Json();
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string description = e.what();
    // The library prefixes its own identifier, "[json.exception.parse_error.101] ".
    if (auto end = description.find("] "); description.starts_with("[json.exception.") && end != std::string::npos) {
      description.erase(0, end + 2);
    }
    unsigned line = 0;
    unsigned column = 0;
    if (auto at = description.find("at line "); at != std::string::npos) {
      std::sscanf(description.c_str() + at, "at line %u, column %u", &line, &column);
    }
    Json diagnostics = Json::object();
    diagnostics["reason"] = "invalid_json";
    // Tells a reply that was cut short from a malformed one, going by the library's wording.
    diagnostics["category"] = description.find("unexpected end of input") != std::string::npos ? "eof" : "syntax";
    diagnostics["error"] = description;
    diagnostics["line"] = line;
    diagnostics["column"] = column;
    diagnostics["body_bytes"] = text.size();
    return std::unexpected(ParseFailure{std::move(description), std::move(diagnostics)});
  }
}

// The lenient reading of the commands that send their own requests: anything unreadable is null.
Json lenient_body(const HttpResponse& response) {
  if (response.body_failure) return Json();
  auto parsed = parse_reply_text(utf8_lossy(response.body));
  return parsed ? std::move(*parsed) : Json();
}

BackendError secure_store_error(std::string message) {
  return {"secure_store", std::move(message), 0, std::nullopt};
}

// Rounds up, so 0.4 ms left still counts as 1 ms, and clamps a passed deadline to 0, which
// send_backend_request takes as out of time.
milliseconds remaining_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, milliseconds(0));
}

}  // namespace

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each malformed piece, so the
// result is valid UTF-8. The bytes 61 E2 82 62 become "a", one U+FFFD and "b": E2 82 is a good
// start of three bytes, 62 cannot continue it and is then read as a character of its own.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These limits narrow the second byte only. E0 and F0 raise the lower one to shut out overlong
    // forms; ED lowers the upper one to shut out surrogates, and F4 to stay within U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
    // singly.
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD when it is cut short.
    std::size_t taken = 1;
    while (taken < length && i + taken < n) {
      const unsigned char c = at(i + taken);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    // At least 1, so the loop advances on malformed input too.
    i += taken;
  }
  return out;
}

// The override is taken only when both the flag and the address are present and the address is
// http or https on a loopback host; otherwise the built-in address stands. The flag's presence
// counts, not its text, so "0" switches it on as well.
std::string resolve_backend_base_url(std::string_view built_in, const char* e2e_flag, const char* override_url) {
  if (e2e_flag == nullptr || override_url == nullptr) return std::string(built_in);
  const std::string candidate(override_url);
  const auto parts = parse_url_parts(candidate);
  const bool loopback = parts && (parts->scheme == "http" || parts->scheme == "https") &&
                        (parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost");
  if (!loopback) {
    tools::trace_note_line("backend", "NIVORA_BACKEND_URL пропущен: разрешён только адрес на этом компьютере");
    return std::string(built_in);
  }
  return candidate;
}

BackendState::BackendState(BackendSettings settings, std::unique_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

// Background refreshes run on detached threads that hold a plain pointer to this object, so it
// must outlive them. The wait has no time limit.
BackendState::~BackendState() {
  std::unique_lock lock(background_mutex_);
  background_done_.wait(lock, [this] { return background_refreshes_ == 0; });
}

// A missing secret store is refused here because the session methods dereference it without a
// test. The HTTP client is created before the settings are moved away.
std::expected<std::shared_ptr<BackendState>, std::string> BackendState::create(BackendSettings settings) {
  if (!settings.secrets) return std::unexpected(std::string("no secret store"));
  auto http = HttpClient::create(settings.http);
  if (!http) return std::unexpected(http.error());
  return std::shared_ptr<BackendState>(new BackendState(std::move(settings), std::move(*http)));
}

std::string BackendState::os_version() const {
  return settings_.os_version ? settings_.os_version() : "unknown";
}

std::string BackendState::hardware_id() const {
  return settings_.hardware_id ? settings_.hardware_id() : "";
}

std::uint64_t BackendState::now_ms() const {
  if (settings_.wall_clock_ms) return settings_.wall_clock_ms();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<milliseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0; cast directly, a negative count would become a huge time
  // and make each token look expired.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::vector<HttpHeader> BackendState::backend_headers() const {
  // Russian is the default, also when no language callback is set.
  const bool english = settings_.ui_language && settings_.ui_language() == UiLanguage::english;
  std::vector<HttpHeader> headers{{"X-Device-ID", settings_.device_id},
                                  {"X-App-Version", settings_.app_version},
                                  {"X-Nivora-Locale", english ? "en" : "ru"}};
  // A header whose value fails the check is left out and the request goes on without it.
  std::erase_if(headers, [](const HttpHeader& header) { return !valid_header_value(header.value); });
  return headers;
}

// Joins the two with exactly one slash, however many either side brings: "base/" and "//me" give
// "base/me".
std::string BackendState::backend_url(std::string_view path) const {
  std::string_view base = settings_.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::optional<std::string> BackendState::valid_access_token() const {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(session_mutex_);
  if (!session_.access_token) return std::nullopt;
  // The margin makes a token that is about to expire count as missing, so that it is refreshed
  // before use and does not run out on the way.
  if (session_.expires_at_ms > now + kValidityMarginMs) return session_.access_token;
  return std::nullopt;
}

BackendSession BackendState::session_snapshot() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::expected<AccountInfo, BackendError> BackendState::store_token_response(const Json& reply) {
  // Passing no generation marks a new sign-in, which skips the check that can drop a refresh's
  // reply.
  auto adopted = adopt_token_reply(reply, std::nullopt);
  if (!adopted) return std::unexpected(adopted.error());
  return std::move(**adopted);  // a new sign-in is never dropped
}

// Checks the reply, then stores the refresh token and the session as one step under
// adoption_mutex_. With a generation in sign_in the reply belongs to a refresh, and the result is
// empty if that sign-in has ended; without one a new sign-in begins. The later lookups rely on the
// access token check, which has shown the reply to be an object.
std::expected<std::optional<AccountInfo>, BackendError> BackendState::adopt_token_reply(
    const Json& reply, std::optional<std::uint64_t> sign_in) {
  const Json* access_token = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("access_token");
    if (it != reply.end() && it->is_string()) access_token = &*it;
  }
  if (access_token == nullptr)
    return std::unexpected(BackendError{"bad_response", std::string(kMessageNoAccessToken), 0, std::nullopt});

  // The default holds when expires_in is missing, negative or not an integer.
  std::uint64_t lifetime_s = kDefaultLifetimeSeconds;
  if (auto it = reply.find("expires_in"); it != reply.end()) {
    if (it->is_number_unsigned()) {
      lifetime_s = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      lifetime_s = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  lifetime_s = std::min(lifetime_s, kMaxLifetimeSeconds);
  auto member = [&reply](const char* key) -> std::optional<Json> {
    auto it = reply.find(key);
    return it == reply.end() ? std::nullopt : std::optional<Json>(*it);
  };
  std::optional<Json> user = member("user");

  {
    // The lock order is adoption_mutex_ before session_mutex_, as in end_sign_in.
    // sign_in_generation() takes session_mutex_ itself, so it has to be called before that lock is
    // held here.
    std::lock_guard adoption(adoption_mutex_);
    if (sign_in && *sign_in != sign_in_generation()) return std::optional<AccountInfo>();
    if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
      // Written before the session in memory changes, so a failed write leaves that session as it
      // was. A reply without a refresh token keeps the stored one.
      if (auto written = settings_.secrets->write(settings_.refresh_token_key, it->get<std::string>()); !written) {
        return std::unexpected(secure_store_error(written.error()));
      }
    }
    const std::uint64_t now = now_ms();
    const std::uint64_t lifetime_ms = lifetime_s * 1000;
    // Saturates: if the sum would overflow, the expiry becomes the largest value instead of
    // wrapping round to a time long past.
    const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - lifetime_ms
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now + lifetime_ms;
    std::lock_guard lock(session_mutex_);
    session_.access_token = access_token->get<std::string>();
    session_.expires_at_ms = expires;
    session_.user = user;
    // A refresh carries on its sign-in, so the generation stays the same for it.
    if (!sign_in) begin_sign_in_locked();
  }

  AccountInfo info;
  info.user = std::move(user);
  info.balance = member("balance");
  const auto beta = reply.find("beta_notice_required");
  info.beta_notice_required = beta != reply.end() && beta->is_boolean() && beta->get<bool>();
  info.device_id = settings_.device_id;
  return std::optional<AccountInfo>(std::move(info));
}

// Needs session_mutex_ held. The new number lets refreshes of the previous sign-in notice that
// they are out of date. The new lock object spares the next sign-in from waiting for them; they
// keep the old one alive through their own shared pointer.
void BackendState::begin_sign_in_locked() {
  ++sign_in_generation_;
  refresh_lock_ = std::make_shared<std::timed_mutex>();
}

std::uint64_t BackendState::sign_in_generation() const {
  std::lock_guard lock(session_mutex_);
  return sign_in_generation_;
}

void BackendState::clear_session() {
  end_sign_in(std::nullopt);
}

// Ends the sign-in with the given generation, or the current one when none is given; if another
// has begun since, nothing is touched. adoption_mutex_ stays held until the stored token is
// removed, so the token of a sign-in adopted at the same moment cannot be deleted by mistake.
void BackendState::end_sign_in(std::optional<std::uint64_t> sign_in) {
  std::lock_guard adoption(adoption_mutex_);
  {
    std::lock_guard lock(session_mutex_);
    if (sign_in && *sign_in != sign_in_generation_) return;
    session_ = BackendSession{};
    begin_sign_in_locked();
  }
  // A failed delete is not the caller's concern: the session in memory is gone either way.
  (void)settings_.secrets->remove(settings_.refresh_token_key);
}

bool BackendState::session_is_guest() const {
  std::lock_guard lock(session_mutex_);
  // Without a user object, or with an is_guest that is not a boolean, the session counts as no
  // guest.
  if (!session_.user || !session_.user->is_object()) return false;
  auto it = session_.user->find("is_guest");
  return it != session_.user->end() && it->is_boolean() && it->get<bool>();
}

// Trades the stored refresh token for a new session, one exchange at a time within a sign-in. True
// means a token was obtained here or by the refresh this call waited for; false means there is
// none to be had or the sign-in ended meanwhile. If the server refuses the token of the current
// sign-in, that sign-in is ended and the refusal returned as an error.
std::expected<bool, BackendError> BackendState::refresh_access_token(std::optional<milliseconds> limit) {
  // Noted before the wait: if the number has changed once the lock is held, another refresh
  // succeeded in between and the exchange is not repeated.
  const std::uint64_t noted = refresh_generation_.load();
  const milliseconds exchange_limit = limit ? std::min(*limit, settings_.refresh_limit) : settings_.refresh_limit;
  // With a refresh_limit of 10 s and a limit of 15 s, the exchange may take 10 s and the wait for
  // another refresh 15 s.
  const milliseconds wait_limit = limit ? std::min(*limit, 2 * settings_.refresh_limit) : 2 * settings_.refresh_limit;
  // The sign-in this refresh belongs to: its outcome, a new session or a refusal that signs out, is
  // applied to that sign-in only; a sign-out and a new sign-in meanwhile leave it without effect.
  std::uint64_t sign_in = 0;
  std::shared_ptr<std::timed_mutex> slot;
  {
    std::lock_guard lock(session_mutex_);
    sign_in = sign_in_generation_;
    slot = refresh_lock_;
  }
  // A refresh that another request of this sign-in runs is waited for only so long: a stalled backend
  // must not hold every request that needs a token.
  std::unique_lock lock(*slot, std::defer_lock);
  if (!lock.try_lock_for(wait_limit)) {
    tools::trace_note_line("backend", "обновление токена не дождалось другого обновления");
    return std::unexpected(timeout_error());
  }
  if (sign_in != sign_in_generation()) return false;
  if (refresh_generation_.load() != noted) return valid_access_token().has_value();

  std::expected<std::optional<std::string>, std::string> stored = std::optional<std::string>();
  {
    // The stored token is read as the one of this sign-in, or not at all: a refresh with a newer
    // sign-in's token would spend that token for a reply this refresh then drops.
    std::lock_guard adoption(adoption_mutex_);
    if (sign_in != sign_in_generation()) return false;
    stored = settings_.secrets->read(settings_.refresh_token_key);
  }
  if (!stored) return std::unexpected(secure_store_error(stored.error()));
  // Nothing stored means signed out, which is an answer and not a failure.
  if (!*stored) return false;

  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = backend_url("/auth/refresh");
  request.headers = backend_headers();
  Json body = Json::object();
  body["refresh_token"] = **stored;
  request.body = to_body(body);
  request.content_type = "application/json";
  request.timeout = exchange_limit;
  // From the send until the reply is stored or refused, the exit waits for this exchange.
  {
    std::lock_guard count(background_mutex_);
    ++exchanges_in_flight_;
  }
  // A guard object, so that each return below, errors included, takes the count back and wakes
  // finish_refresh_exchanges.
  struct ExchangeDone {
    BackendState& state;
    ~ExchangeDone() {
      {
        std::lock_guard count(state.background_mutex_);
        --state.exchanges_in_flight_;
      }
      state.background_done_.notify_all();
    }
  } exchange_done{*this};
  auto sent = http_->send(request);
  if (!sent) return std::unexpected(map_transport_error(sent.error()));
  // Read leniently so that the status decides: a refusal without valid JSON is still a refusal,
  // and a success without it fails in adoption for want of an access token.
  const Json reply = lenient_body(*sent);
  if (is_success(sent->status)) {
    auto adopted = adopt_token_reply(reply, sign_in);
    if (!adopted) return std::unexpected(adopted.error());
    if (!*adopted) {
      // Signed out while the exchange ran: the session the server has just renewed was meant to end.
      tools::trace_note_line("backend", "обновление токена пришло после выхода из аккаунта и не применено");
      // send_plain asks for no access token, so this cannot start another refresh while the
      // refresh lock is held.
      if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
        Json revoke = Json::object();
        revoke["refresh_token"] = it->get<std::string>();
        (void)send_plain(HttpMethod::post, "/auth/logout", revoke, std::nullopt, exchange_limit);
      }
      return false;
    }
    // Raised after the session is stored, so a waiting request that sees the new number finds the
    // new token in place.
    refresh_generation_.fetch_add(1);
    return true;
  }
  // These statuses are taken as a refusal of the refresh token. Any other failure, such as a 500,
  // keeps the session, so a later refresh can still succeed.
  if (sent->status == 400 || sent->status == 401 || sent->status == 403) {
    if (sign_in != sign_in_generation()) return false;
    tools::trace_note_line("backend", "refresh token отклонён сервером (" + std::to_string(sent->status) + "), выход");
    end_sign_in(sign_in);
  }
  return std::unexpected(map_backend_error(reply, sent->status));
}

// True once no exchange is running, false when the limit passes first. It only waits: a new
// exchange can still begin.
bool BackendState::finish_refresh_exchanges(std::chrono::milliseconds limit) {
  std::unique_lock lock(background_mutex_);
  return background_done_.wait_for(lock, limit, [this] { return exchanges_in_flight_ == 0; });
}

// Runs the refresh on its own thread so that the caller can leave as soon as stop() turns true.
// The refresh then goes on to its end and its outcome is still applied; the shared promise stays
// alive for it. stop must hold a function, since it is called without a test.
std::expected<bool, BackendError> BackendState::refresh_in_background(const StopCheck& stop) {
  auto promise = std::make_shared<std::promise<std::expected<bool, BackendError>>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(background_mutex_);
    // Counted before the thread starts, so the destructor cannot miss a thread that has not run
    // yet.
    ++background_refreshes_;
  }
  tools::spawn_named_thread("backend-refresh", [this, promise] {
    promise->set_value(refresh_access_token());
    // Held through the notification: the destructor can return once it sees zero and gets the
    // mutex, and a later notify could reach a destroyed object.
    std::lock_guard lock(background_mutex_);
    --background_refreshes_;
    background_done_.notify_all();
  }).detach();
  while (future.wait_for(HttpClient::kStopPollInterval) != std::future_status::ready) {
    if (stop()) return std::unexpected(stopped_reply());
  }
  return future.get();
}

// Returns the cached token while it is valid and otherwise refreshes once. With a stop check the
// refresh runs in the background, so that the wait can be cut short; without one it runs on the
// calling thread.
std::expected<std::string, BackendError> BackendState::require_access_token(const StopCheck& stop) {
  if (auto token = valid_access_token()) return *token;
  if (stop && stop()) return std::unexpected(stopped_reply());
  auto refreshed = stop ? refresh_in_background(stop) : refresh_access_token();
  if (!refreshed) return std::unexpected(refreshed.error());
  if (*refreshed) {
    // Read again, because a sign-out may have come in between or the new token's lifetime may lie
    // within the margin; both end as unauthorized.
    if (auto token = valid_access_token()) return *token;
  }
  return std::unexpected(unauthorized_error());
}

std::optional<std::string> BackendState::current_access_token() {
  auto token = require_access_token();
  return token ? std::optional<std::string>(std::move(*token)) : std::nullopt;
}

// Sends a request with the bearer token and repeats it at most once, after a 401 and a successful
// refresh. The caller gets the parsed body of a 2xx reply, or null for an empty one.
std::expected<Json, BackendError> BackendState::send_backend_request(HttpMethod method, std::string_view path,
                                                                     const std::optional<Json>& body,
                                                                     std::optional<milliseconds> limit,
                                                                     const StopCheck& stop) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline covers both tries. Token refreshes are not cut short by it, but their time
  // counts: with a limit of 5 s, a refresh of 2 s leaves about 3 s for the request.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  bool resent = false;
  for (;;) {
    auto token = require_access_token(stop);
    if (!token) return std::unexpected(token.error());

    HttpRequest request;
    request.method = method;
    request.url = backend_url(path);
    request.headers = backend_headers();
    request.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) {
      request.body = to_body(*body);
      request.content_type = "application/json";
    }
    if (deadline) {
      const milliseconds left = remaining_until(*deadline);
      if (left.count() == 0) return std::unexpected(timeout_error());
      request.timeout = left;
    }
    request.stop = stop;

    auto sent = http_->send(request);
    if (!sent) return std::unexpected(map_transport_error(sent.error()));
    const std::uint16_t status = sent->status;
    const bool success = is_success(status);
    std::string text;
    if (sent->body_failure) {
      // A broken-off body spoils a success, and a stop ends the call in any case. With an error
      // status the text stays empty and the status alone makes the error.
      if (success || sent->body_failure->kind == TransportFailureKind::stopped) {
        return std::unexpected(map_transport_error(*sent->body_failure));
      }
    } else {
      text = utf8_lossy(sent->body);
    }
    // Stays null when an error reply is not JSON, so an HTML page with status 502 is still
    // reported, as "http_error".
    Json value;
    if (auto parsed = parse_reply_text(text)) {
      value = std::move(*parsed);
    } else if (success) {
      return std::unexpected(BackendError{"bad_response",
                                          "Не удалось разобрать ответ сервера: " + parsed.error().description, status,
                                          std::move(parsed.error().diagnostics)});
    }

    // The flag is set before the refresh, so a second 401 is returned and does not loop. If the
    // refresh yields no token, the first 401 is returned as the error.
    if (status == 401 && !resent) {
      resent = true;
      auto refreshed = stop ? refresh_in_background(stop) : refresh_access_token();
      if (!refreshed) return std::unexpected(refreshed.error());
      if (*refreshed) continue;
    }
    if (success) return value;
    return std::unexpected(map_backend_error(value, status));
  }
}

std::expected<Json, BackendError> BackendState::authorized_request(HttpMethod method, std::string_view path,
                                                                   const std::optional<Json>& body) {
  return send_backend_request(method, path, body);
}

// Sends a single request with the given bearer or none: there is no token step and no repeat, and
// judging the status is left to the caller. That is why the refresh itself can use it.
std::expected<ReadReply, BackendError> BackendState::send_plain(HttpMethod method, std::string_view path,
                                                                const std::optional<Json>& body,
                                                                const std::optional<std::string>& bearer,
                                                                std::optional<milliseconds> limit) {
  HttpRequest request;
  request.method = method;
  request.url = backend_url(path);
  request.headers = backend_headers();
  if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
  if (body) {
    request.body = to_body(*body);
    request.content_type = "application/json";
  }
  request.timeout = limit;
  auto sent = http_->send(request);
  if (!sent) return std::unexpected(map_transport_error(sent.error()));
  return ReadReply{sent->status, lenient_body(*sent)};
}

}  // namespace nivora::backend
