// The account side of the fake backend: sign-in paths, token refresh with rotation, /me, trace upload.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

class FakeAuth {
 public:
  // Codes that the fake "sends" by e-mail and by flash call.
  static constexpr std::string_view kEmailCode = "123456";
  static constexpr std::string_view kPhoneCode = "4321";

  // Serves /auth/*, /me, /telemetry/trace and the upload address it hands out (/upload/<key>). A guest
  // that signs in by code with a new address (expect_guest_upgrade) or links one (/auth/email) keeps
  // its account and id; an address that has an account signs into that one.
  void install(FakeBackend& backend);

  void add_account(const std::string& email, const std::string& password);
  // What token replies carry as expires_in; none leaves it out.
  void set_expires_in(std::optional<Json> value);
  // Plants a session for `email` as if signed in earlier; returns its refresh token.
  std::string issue_refresh_token(const std::string& email);
  // The server stops accepting the access tokens issued so far (they answer 401).
  void expire_access_tokens();
  // Extra members of /me replies (balance, beta_notice_required, ...).
  void set_me_extra(Json members);
  // Holds the next POST /auth/refresh until release_refresh(). It is answered as the server stands at
  // the release, or with `decided_first` as it stood on arrival (the token rotated then, the reply held).
  void hold_next_refresh(bool decided_first);
  // Returns once the held refresh has arrived (and, with `decided_first`, has been decided).
  void wait_for_held_refresh();
  void release_refresh();

  // True when the request carries an access token that the server still accepts.
  [[nodiscard]] bool authorized(const FakeRequest& request) const;
  // The account (its e-mail, or the guest's key) whose live access token the request carries.
  [[nodiscard]] std::optional<std::string> account_of(const FakeRequest& request) const;
  [[nodiscard]] std::set<std::string> live_refresh_tokens() const;
  [[nodiscard]] std::optional<std::string> upload(const std::string& key) const;

 private:
  struct Account {
    std::string password;
    Json user;
  };
  FakeResponse token_reply(const std::string& email);  // with mutex_ held
  FakeResponse handle(const std::string& path, const FakeRequest& request);
  FakeResponse refresh(const FakeRequest& request);
  // The account key of the guest whose access token the request carries (with mutex_ held).
  [[nodiscard]] std::optional<std::string> guest_of(const FakeRequest& request) const;
  // The account under another key (its address), with its tokens (with mutex_ held).
  void rename_account(const std::string& from, const std::string& to);

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> account
  std::map<std::string, std::string> access_tokens_;   // token -> account
  std::map<std::string, std::string> uploads_;
  std::optional<Json> expires_in_ = Json(900);
  Json me_extra_ = Json::object();
  std::uint64_t next_id_ = 1;
  std::string base_url_;

  enum class Hold { none, armed, arrived, released };
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  Hold hold_ = Hold::none;
  bool decided_first_ = false;
};

}  // namespace nivora::fake
