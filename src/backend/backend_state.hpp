// The backend client: base address, identity headers, the signed-in session and authorised requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/backend/backend_error.hpp"
#include "src/backend/gateway.hpp"
#include "src/backend/http_client.hpp"
#include "src/platform/secret_store.hpp"

namespace nivora::backend {

enum class UiLanguage { russian, english };

// The signed-in session; the refresh token lives only in the secret store.
struct BackendSession {
  std::optional<std::string> access_token;
  std::optional<Json> user;
  std::uint64_t expires_at_ms = 0;
};

// What the setup step knows when it builds the client.
struct BackendSettings {
  std::string base_url;
  std::string device_id;
  std::string app_version;
  std::string refresh_token_key;  // the secret-store name of the refresh token
  std::shared_ptr<platform::SecretStore> secrets;
  std::function<UiLanguage()> ui_language;       // read for every request; none means Russian
  std::function<std::string()> os_version;       // asked at the time of each request; none: "unknown"
  std::function<std::string()> hardware_id;      // asked at the time of each request
  std::function<std::uint64_t()> wall_clock_ms;  // none: the system clock
  HttpClientOptions http;
  // The longest one token refresh exchange may take; a request waits at most twice as long for a
  // refresh that another request is running, then fails with `timeout`.
  std::chrono::milliseconds refresh_limit{30'000};
};

// A reply read as the request core reads it.
struct ReadReply {
  std::uint16_t status = 0;
  Json body;  // null when empty, unreadable or not JSON
};

class BackendState final : public GatewayBackend {
 public:
  static constexpr std::uint64_t kValidityMarginMs = 60'000;
  static constexpr std::uint64_t kDefaultLifetimeSeconds = 900;
  static constexpr std::uint64_t kMaxLifetimeSeconds = 86'400;

  // Fails only when the HTTP client cannot be built ("failed to build HTTP client").
  [[nodiscard]] static std::expected<std::shared_ptr<BackendState>, std::string> create(BackendSettings settings);
  ~BackendState() override;  // waits for refreshes that stopped callers left running
  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;

  [[nodiscard]] const std::string& device_id() const { return settings_.device_id; }
  [[nodiscard]] const std::string& base_url() const { return settings_.base_url; }
  [[nodiscard]] const std::string& app_version() const { return settings_.app_version; }
  [[nodiscard]] const std::string& refresh_token_key() const { return settings_.refresh_token_key; }
  [[nodiscard]] HttpClient& http_client() { return *http_; }
  [[nodiscard]] platform::SecretStore& secrets() { return *settings_.secrets; }
  // The OS the sign-in bodies and backend_info name: the one this build runs on.
  static constexpr std::string_view kOsName = "linux";
  [[nodiscard]] std::string os_version() const;
  [[nodiscard]] std::string hardware_id() const;

  // X-Device-ID, X-App-Version, X-Nivora-Locale; a value unfit for a header is left out.
  [[nodiscard]] std::vector<HttpHeader> backend_headers() const;
  // The full URL of a backend path: one "/" between the base and the path, the rest unchanged.
  [[nodiscard]] std::string backend_url(std::string_view path) const;

  // A copy of the access token while more than 60 s of it remain; it never refreshes.
  [[nodiscard]] std::optional<std::string> valid_access_token() const;
  // Adopts a token reply as a new sign-in and stores its refresh token.
  [[nodiscard]] std::expected<AccountInfo, BackendError> store_token_response(const Json& reply);
  // Signs out locally: the session is emptied and the stored refresh token deleted.
  void clear_session();
  // Advanced by every sign-in and sign-out: a refresh applies its outcome only to the sign-in it began in.
  [[nodiscard]] std::uint64_t sign_in_generation() const;
  [[nodiscard]] bool session_is_guest() const;
  [[nodiscard]] BackendSession session_snapshot() const;
  [[nodiscard]] std::uint64_t refresh_generation() const { return refresh_generation_.load(); }

  // A valid access token, refreshing once when the held one has run out. With a stop check the
  // refresh runs on its own thread, so that a stop ends the wait at once while a refresh already
  // sent still finishes and keeps the rotated refresh token.
  [[nodiscard]] std::expected<std::string, BackendError> require_access_token(const StopCheck& stop = {});
  [[nodiscard]] std::optional<std::string> current_access_token();
  // True when a valid access token is held afterwards; false when no refresh token is stored or the
  // sign-in the refresh began in has ended (its outcome is then dropped). The
  // exchange takes at most the refresh limit (or `limit` when shorter), and waiting for another
  // refresh at most twice the refresh limit (or `limit`).
  [[nodiscard]] std::expected<bool, BackendError> refresh_access_token(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Waits, at most `limit`, until no refresh exchange is between its request and the storing of its
  // reply. Run on the way out: the server retires the old refresh token as it answers, so a process
  // that ended in between would keep only a token that no longer works and lose the sign-in.
  // True when none was left running.
  bool finish_refresh_exchanges(std::chrono::milliseconds limit);

  // The request core: bearer token, identity headers, one refresh and resend after a 401, the
  // caller's time limit over the whole call, and every failure mapped.
  [[nodiscard]] std::expected<Json, BackendError> send_backend_request(
      HttpMethod method, std::string_view path, const std::optional<Json>& body,
      std::optional<std::chrono::milliseconds> limit = std::nullopt, const StopCheck& stop = {});
  [[nodiscard]] std::expected<Json, BackendError> authorized_request(HttpMethod method, std::string_view path,
                                                                     const std::optional<Json>& body);

  // A request of the commands that send their own: identity headers, an optional bearer, a JSON
  // body, the reply status and its body read leniently (unreadable or not JSON counts as null).
  [[nodiscard]] std::expected<ReadReply, BackendError> send_plain(
      HttpMethod method, std::string_view path, const std::optional<Json>& body,
      const std::optional<std::string>& bearer, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The tools library's view of the client (gateway.cpp).
  [[nodiscard]] std::expected<Json, BackendError> gateway_vision_callback(VisionRequest request,
                                                                          const tools::CancelToken* cancel) override;
  [[nodiscard]] std::expected<Json, BackendError> gateway_search_callback(WebSearchRequest request,
                                                                          const tools::CancelToken* cancel) override;

 private:
  BackendState(BackendSettings settings, std::unique_ptr<HttpClient> http);
  [[nodiscard]] std::uint64_t now_ms() const;
  [[nodiscard]] std::expected<bool, BackendError> refresh_in_background(const StopCheck& stop);
  // The token reply adopted as the session of `sign_in` (refreshed) or of a new sign-in (none); a reply
  // for a sign-in that has ended since is dropped: nothing written, std::nullopt.
  [[nodiscard]] std::expected<std::optional<AccountInfo>, BackendError> adopt_token_reply(
      const Json& reply, std::optional<std::uint64_t> sign_in);
  // The session emptied and its refresh token deleted, when `sign_in` is still current (always: none).
  void end_sign_in(std::optional<std::uint64_t> sign_in);
  // With session_mutex_ held: a new sign-in generation and a refresh lock of its own.
  void begin_sign_in_locked();

  BackendSettings settings_;
  std::unique_ptr<HttpClient> http_;

  mutable std::mutex session_mutex_;
  BackendSession session_;
  // Held across the secret-store write or delete and the session change, so that the stored
  // refresh token always belongs to the session in memory. Order: refresh_lock_, then this, then
  // session_mutex_.
  std::mutex adoption_mutex_;
  // One refresh at a time within a sign-in; each sign-in has a lock of its own, so that the calls of a
  // newer one never wait for a refresh an older one left running. Both are read under session_mutex_
  // and changed with adoption_mutex_ held too.
  std::shared_ptr<std::timed_mutex> refresh_lock_ = std::make_shared<std::timed_mutex>();
  std::uint64_t sign_in_generation_ = 0;
  std::atomic<std::uint64_t> refresh_generation_{0};

  std::mutex background_mutex_;
  std::condition_variable background_done_;
  int background_refreshes_ = 0;
  // Refresh exchanges sent and not yet adopted or refused (background_mutex_).
  int exchanges_in_flight_ = 0;
};

// The base address: the built-in product host, or NIVORA_BACKEND_URL when NIVORA_E2E is set and
// that URL is http(s) on a loopback host (127.0.0.1, ::1, localhost). Anything else is ignored.
[[nodiscard]] std::string resolve_backend_base_url(std::string_view built_in, const char* e2e_flag,
                                                   const char* override_url);

// UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace nivora::backend
