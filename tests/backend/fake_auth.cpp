// Account behaviour of the fake backend: accounts in memory, opaque tokens, refresh tokens that
// rotate on every refresh (the old one stops working), and an object store for trace uploads.
#include "tests/backend/fake_auth.hpp"

namespace nivora::fake {

namespace {

// Gives an empty string when the body is not an object, the member is missing or it is not a
// string, so handlers can compare fields without checking the shape first.
std::string string_member(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeResponse unauthorized() {
  return FakeResponse::error(401, "unauthorized", "Токен недействителен");
}

}  // namespace

void FakeAuth::install(FakeBackend& backend) {
  {
    // Handlers read base_url_ under this mutex on the server's side, so it is written under it
    // too.
    std::lock_guard lock(mutex_);
    base_url_ = backend.base_url();
  }
  for (const char* path :
       {"/auth/guest", "/auth/login", "/auth/register", "/auth/code", "/auth/code/login", "/auth/phone/call",
        "/auth/phone/login", "/auth/logout", "/auth/password/reset", "/telemetry/trace"}) {
    // The handlers keep a pointer to this object, so it has to stay in place while the backend
    // serves requests. Each one holds its own copy of the path.
    backend.route("POST", path,
                  [this, path = std::string(path)](const FakeRequest& request) { return handle(path, request); });
  }
  // Refresh has its own entry point, because a test can hold it before or after it is decided.
  backend.route("POST", "/auth/refresh", [this](const FakeRequest& request) { return refresh(request); });
  backend.route("GET", "/me", [this](const FakeRequest& request) { return handle("/me", request); });
  backend.route("POST", "/auth/email", [this](const FakeRequest& request) { return handle("/auth/email", request); });
  // The handler gets the fixed name /upload and takes the object's key from the real request path.
  backend.route("PUT", "/upload/*", [this](const FakeRequest& request) { return handle("/upload", request); });
}

// Accounts and tokens draw on one counter. The fixture's account comes first and gets u-1, so the
// first sign-in after it gets at-2 and rt-3. Adding an existing address replaces its account.
void FakeAuth::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(mutex_);
  Json user;
  user["id"] = "u-" + std::to_string(next_id_++);
  user["email"] = email;
  user["is_guest"] = false;
  accounts_[email] = Account{password, user};
}

// Takes any JSON value, so a test can also send a lifetime of the wrong type; none leaves
// expires_in out of the reply.
void FakeAuth::set_expires_in(std::optional<Json> value) {
  std::lock_guard lock(mutex_);
  expires_in_ = std::move(value);
}

// Issues no access token and does not look the address up. It must name an existing account, or
// the later refresh fails when it reads the user.
std::string FakeAuth::issue_refresh_token(const std::string& email) {
  std::lock_guard lock(mutex_);
  std::string token = "rt-" + std::to_string(next_id_++);
  refresh_tokens_[token] = email;
  return token;
}

// Holds one refresh. The state goes from armed to arrived when the request comes in, to released
// when the test lets it go, and back to none. With decided_first the reply is made, and the token
// rotated, before the wait; otherwise the request is decided after it.
void FakeAuth::hold_next_refresh(bool decided_first) {
  std::lock_guard lock(hold_mutex_);
  hold_ = Hold::armed;
  decided_first_ = decided_first;
}

// Waits without a time limit, so the refresh must be started on another thread, after
// hold_next_refresh.
void FakeAuth::wait_for_held_refresh() {
  std::unique_lock lock(hold_mutex_);
  hold_changed_.wait(lock, [this] { return hold_ == Hold::arrived; });
}

void FakeAuth::release_refresh() {
  std::lock_guard lock(hold_mutex_);
  // If the refresh is waiting, it is let go. If it never came, the hold is taken off, so that a
  // later refresh does not get stuck with nobody to release it.
  if (hold_ == Hold::arrived) hold_ = Hold::released;
  if (hold_ == Hold::armed) hold_ = Hold::none;
  hold_changed_.notify_all();
}

// The refresh path, held when a test asked for it; the account mutex is never held while it waits.
FakeResponse FakeAuth::refresh(const FakeRequest& request) {
  std::unique_lock lock(hold_mutex_);
  // Only the armed state stops a request: while one refresh is held, a further one passes straight
  // through.
  if (hold_ != Hold::armed) {
    lock.unlock();
    return handle("/auth/refresh", request);
  }
  std::optional<FakeResponse> reply;
  if (decided_first_) {
    // Unlocked while the reply is made, so hold_mutex_ and mutex_ are not held together.
    lock.unlock();
    reply = handle("/auth/refresh", request);
    lock.lock();
  }
  hold_ = Hold::arrived;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return hold_ == Hold::released; });
  hold_ = Hold::none;
  lock.unlock();
  // Without an earlier reply the request is decided now, against the present state: a refresh
  // token that was logged out during the wait gets a 401.
  return reply ? std::move(*reply) : handle("/auth/refresh", request);
}

// Refresh tokens stay valid, so a client meets a 401 on its next call but can still renew its
// session.
void FakeAuth::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

void FakeAuth::set_me_extra(Json members) {
  std::lock_guard lock(mutex_);
  me_extra_ = std::move(members);
}

bool FakeAuth::authorized(const FakeRequest& request) const {
  auto token = request.bearer();
  std::lock_guard lock(mutex_);
  return token && access_tokens_.contains(*token);
}

// Gives the account's current address: after a rename, an older token leads to the new one.
std::optional<std::string> FakeAuth::account_of(const FakeRequest& request) const {
  auto token = request.bearer();
  std::lock_guard lock(mutex_);
  if (!token) return std::nullopt;
  auto found = access_tokens_.find(*token);
  return found == access_tokens_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::set<std::string> FakeAuth::live_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [token, email] : refresh_tokens_) out.insert(token);
  return out;
}

std::optional<std::string> FakeAuth::upload(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(key);
  return it == uploads_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The caller must hold mutex_, and email must be a key of accounts_, since at() throws otherwise.
// Tokens issued earlier for the account stay valid.
FakeResponse FakeAuth::token_reply(const std::string& email) {
  const std::string access = "at-" + std::to_string(next_id_++);
  const std::string refresh = "rt-" + std::to_string(next_id_++);
  access_tokens_[access] = email;
  refresh_tokens_[refresh] = email;
  Json body;
  body["access_token"] = access;
  body["refresh_token"] = refresh;
  if (expires_in_) body["expires_in"] = *expires_in_;
  body["user"] = accounts_.at(email).user;
  body["balance"] = {{"credits", 100}};
  return FakeResponse::json(200, body);
}

// Needs mutex_ held, an existing from and an unused to: an empty node has no key to set, and
// insert would drop the account if the new key were taken. Callers check both. They also pass from
// as a copy, because the loop below rewrites the token entries that hold the same text.
void FakeAuth::rename_account(const std::string& from, const std::string& to) {
  auto node = accounts_.extract(from);
  node.key() = to;
  accounts_.insert(std::move(node));
  // The tokens issued so far go on to name the same account.
  for (auto* tokens : {&access_tokens_, &refresh_tokens_}) {
    for (auto& entry : *tokens) {
      if (entry.second == from) entry.second = to;
    }
  }
}

// Expects mutex_ to be held. None means there is no bearer, its token is unknown or its account is
// not a guest.
std::optional<std::string> FakeAuth::guest_of(const FakeRequest& request) const {
  auto bearer = request.bearer();
  if (!bearer) return std::nullopt;
  auto owner = access_tokens_.find(*bearer);
  if (owner == access_tokens_.end()) return std::nullopt;
  auto account = accounts_.find(owner->second);
  if (account == accounts_.end() || !account->second.user.value("is_guest", false)) return std::nullopt;
  return owner->second;
}

// The mutex is held for the whole request, so each one is decided in a single step. The helpers
// called from here therefore do not lock it themselves.
FakeResponse FakeAuth::handle(const std::string& path, const FakeRequest& request) {
  const Json body = request.json();
  std::lock_guard lock(mutex_);
  if (path == "/auth/guest") {
    // The account is named after the hardware id, for example guest-ab12, so the same device gets
    // the same guest back until that account is renamed by an upgrade.
    const std::string email = "guest-" + string_member(body, "hardware_id");
    if (!accounts_.contains(email)) {
      Json user;
      user["id"] = "g-" + std::to_string(next_id_++);
      user["is_guest"] = true;
      accounts_[email] = Account{"", user};
    }
    return token_reply(email);
  }
  if (path == "/auth/login") {
    auto it = accounts_.find(string_member(body, "email"));
    // An unknown address and a wrong password give the same reply.
    if (it == accounts_.end() || it->second.password != string_member(body, "password")) {
      return FakeResponse::error(401, "invalid_credentials", "Неверный e-mail или пароль");
    }
    return token_reply(it->first);
  }
  if (path == "/auth/register") {
    const std::string email = string_member(body, "email");
    if (accounts_.contains(email)) return FakeResponse::error(409, "email_taken", "Этот e-mail уже занят");
    Json user;
    user["id"] = "u-" + std::to_string(next_id_++);
    user["email"] = email;
    user["is_guest"] = false;
    accounts_[email] = Account{string_member(body, "password"), user};
    return token_reply(email);
  }
  // No code is made up or remembered here. The code sign-ins accept the fixed kEmailCode and
  // kPhoneCode, whether or not one was requested.
  if (path == "/auth/code") return FakeResponse::json(200, {{"sent", true}});
  if (path == "/auth/phone/call") return FakeResponse::json(200, {{"call_requested", true}});
  if (path == "/auth/code/login" || path == "/auth/phone/login") {
    const bool phone = path == "/auth/phone/login";
    const std::string who = string_member(body, phone ? "phone" : "email");
    if (string_member(body, "code") != (phone ? kPhoneCode : kEmailCode)) {
      return FakeResponse::error(400, "invalid_code", "Неверный код");
    }
    // A guest that signs in with a new address keeps its account, now with that address.
    if (!accounts_.contains(who) && body.is_object() && body.value("expect_guest_upgrade", false)) {
      // Without a live guest token the flag has no effect, and a new account is created below. If
      // the address already has an account, the guest is left alone and that account is signed in.
      if (auto guest = guest_of(request)) {
        rename_account(*guest, who);
        Json& user = accounts_.at(who).user;
        user[phone ? "phone" : "email"] = who;
        user["is_guest"] = false;
        return token_reply(who);
      }
    }
    if (!accounts_.contains(who)) {
      Json user;
      user["id"] = "u-" + std::to_string(next_id_++);
      user[phone ? "phone" : "email"] = who;
      user["is_guest"] = false;
      // The empty password belongs to an account made through a code. A password reset can set one
      // for an account with an e-mail address.
      accounts_[who] = Account{"", user};
    }
    return token_reply(who);
  }
  if (path == "/auth/refresh") {
    auto it = refresh_tokens_.find(string_member(body, "refresh_token"));
    if (it == refresh_tokens_.end()) return FakeResponse::error(401, "invalid_refresh_token", "Сессия истекла");
    // Copied first, because erasing the entry invalidates the iterator.
    const std::string email = it->second;
    refresh_tokens_.erase(it);  // rotation: a refresh token works once
    return token_reply(email);
  }
  if (path == "/auth/logout") {
    // An unknown token is no error: erase then does nothing and the reply is the same. Access
    // tokens are not touched.
    refresh_tokens_.erase(string_member(body, "refresh_token"));
    return FakeResponse::json(200, Json::object());
  }
  if (path == "/auth/password/reset") {
    auto it = accounts_.find(string_member(body, "email"));
    if (it == accounts_.end() || string_member(body, "code") != kEmailCode) {
      return FakeResponse::error(400, "invalid_code", "Неверный код");
    }
    it->second.password = string_member(body, "password");
    return token_reply(it->first);
  }

  if (path == "/upload") {
    // The presigned address is its own authority, as object storage's are: no bearer here.
    uploads_[request.path.substr(std::string_view("/upload/").size())] = request.body;
    // Object storage does not answer in JSON, so the client has to judge the upload by its status
    // and not by the body.
    FakeResponse stored;
    stored.content_type = "text/plain";
    return stored;
  }

  // Everything below needs a live access token.
  auto bearer = request.bearer();
  auto owner = bearer ? access_tokens_.find(*bearer) : access_tokens_.end();
  if (owner == access_tokens_.end()) return unauthorized();
  if (path == "/auth/email") {
    const std::string email = string_member(body, "email");
    if (accounts_.contains(email)) {
      // Here the code is a general conflict and the reason sits in details, while registration
      // reports email_taken as the code itself.
      return FakeResponse::json(
          409,
          {{"error",
            {{"code", "conflict"}, {"message", "Этот e-mail уже занят"}, {"details", {{"reason", "email_taken"}}}}}});
    }
    // A copy is needed: rename_account changes the token entry that owner points to while it is
    // still comparing against the old address.
    const std::string key = owner->second;
    rename_account(key, email);
    Json& user = accounts_.at(email).user;
    user["email"] = email;
    user["is_guest"] = false;
    return FakeResponse::json(200, {{"user", user}});
  }
  if (path == "/me") {
    Json reply = me_extra_;
    // Set after the extra members, so a user given through set_me_extra is overwritten by the
    // account's own.
    reply["user"] = accounts_.at(owner->second).user;
    return FakeResponse::json(200, reply);
  }
  if (path == "/telemetry/trace") {
    // The counter keeps two uploads for one task apart. After the fixture's account and one
    // sign-in, task-7 gets traces/task-7-4.json.gz. The slash in the key survives, because the
    // upload handler takes everything after /upload/ as the key.
    const std::string key = "traces/" + string_member(body, "task_id") + "-" + std::to_string(next_id_++) + ".json.gz";
    Json reply;
    reply["upload_url"] = base_url_ + "/upload/" + key;
    reply["object_key"] = key;
    return FakeResponse::json(200, reply);
  }
  return unauthorized();
}

}  // namespace nivora::fake
