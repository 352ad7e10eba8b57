// Secrets of mailbox connections and the credentials of one mail operation.
#include "src/integrations/connections/credentials.hpp"

#include <map>
#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/backend/backend_state.hpp"
#include "src/core/app.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/core_services/secrets.hpp"

namespace nivora::connections {

namespace {

// Turns a mailbox selector into what one mail operation logs in with. mail_credentials picks a
// record from the registry and reads its password or OAuth tokens from the secret store. An OAuth
// token close to expiry is first renewed through the backend and written back, under a lock of
// that connection. The store, the backend and the device id come in through ConnectionServices,
// which connection_services fills from the app. Time comes from one replaceable clock shared by
// the whole process and guarded by a mutex.
std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold clock_mutex while calling or replacing the returned function; connections_clock_ms and
// set_credentials_clock both do.
std::function<std::uint64_t()>& clock() {
  static std::function<std::uint64_t()> current = [] { return unix_time_ms(); };
  return current;
}
std::uint64_t now_ms() {
  return connections_clock_ms();
}

// Renewals of one connection run one at a time, so that two operations near the expiry never both
// spend the same refresh token.
std::shared_ptr<std::mutex> renewal_lock(const std::string& id) {
  // Guards the map only and is released on return. The caller locks the returned mutex itself, so
  // renewals of different connections don't wait for each other.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  // Entries stay in the map for the life of the process, so callers with the same id get the same
  // mutex.
  auto& entry = locks[id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// Gives nothing for a negative number, a string or a float: 3600 passes, 3600.0 and -1 don't.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The part before the colon is machine-readable: mail_error_code matches texts by that prefix, so
// keep it at the very start.
constexpr std::string_view kExpired = "reauth_required: доступ к ящику истёк — переподключите почту";

}  // namespace

// The backend callback keeps a reference to the app, so the returned services must not be used
// after the app is gone.
ConnectionServices connection_services(App& app) {
  ConnectionServices services;
  services.secrets = app.services().secrets;
  services.backend_post = [&app](const std::string& path,
                                 const Json& body) -> std::expected<Json, backend::BackendError> {
    // Looked up on each call rather than captured, so the callback follows the state the app holds
    // at that moment.
    auto backend = app.states().get<backend::BackendState>();
    if (!backend)
      return std::unexpected(backend::BackendError{"failed", std::string(kNoAccountBackend), 0, std::nullopt});
    auto reply = backend->send_backend_request(backend::HttpMethod::post, path, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply);
  };
  services.device_id = [] { return core_services::load_or_create_device_id(); };
  return services;
}

std::string password_secret_name(std::string_view id) {
  return core_services::secret_key_name("connection/" + std::string(id) + "/password");
}
std::string oauth_secret_name(std::string_view id) {
  return core_services::secret_key_name("connection/" + std::string(id) + "/oauth");
}

// Has three outcomes: an error when the store fails or the value is malformed, an empty optional
// when nothing is stored, and otherwise the tokens. Callers must check both layers.
std::expected<std::optional<OauthSecret>, std::string> read_oauth_secret(const ConnectionServices& services,
                                                                         std::string_view id) {
  if (!services.secrets) return std::unexpected(std::string("Хранилище секретов недоступно"));
  auto stored = services.secrets->read(oauth_secret_name(id));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<OauthSecret>{};
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested below.
  Json value = Json::parse(**stored, nullptr, false);
  auto corrupt = [](std::string why) { return std::unexpected("Токены в хранилище повреждены: " + why); };
  if (value.is_discarded()) return corrupt("не JSON");
  if (!value.is_object()) return corrupt("не объект");
  OauthSecret secret;
  auto access = value.find("access_token");
  if (access == value.end() || !access->is_string()) return corrupt("нет access_token");
  secret.access_token = access->get<std::string>();
  // A missing refresh_token or expires_at is accepted and leaves the default, an empty string or
  // 0; one of the wrong type counts as corruption.
  if (auto refresh = value.find("refresh_token"); refresh != value.end()) {
    if (!refresh->is_string()) return corrupt("refresh_token не строка");
    secret.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = value.find("expires_at"); expires != value.end()) {
    auto number = non_negative_integer(*expires);
    if (!number) return corrupt("expires_at не целое число без знака");
    secret.expires_at = *number;
  }
  return std::optional<OauthSecret>(std::move(secret));
}

std::expected<void, std::string> write_oauth_secret(const ConnectionServices& services, std::string_view id,
                                                    const OauthSecret& secret) {
  if (!services.secrets) return std::unexpected(std::string("Хранилище секретов недоступно"));
  nlohmann::ordered_json value;
  value["access_token"] = secret.access_token;
  value["refresh_token"] = secret.refresh_token;
  value["expires_at"] = secret.expires_at;
  std::string text;
  // dump throws on text that isn't valid UTF-8; the exception becomes an error result and nothing
  // is written.
  try {
    text = value.dump();
  } catch (const std::exception& error) {
    return std::unexpected("Токены не сериализуются: " + std::string(error.what()));
  }
  return services.secrets->write(oauth_secret_name(id), text);
}

// Tries both names without looking at how the mailbox logs in, and ignores the results, so the
// caller learns nothing of a failed removal.
void delete_connection_secrets(const ConnectionServices& services, std::string_view id) {
  if (!services.secrets) return;
  (void)services.secrets->remove(oauth_secret_name(id));
  (void)services.secrets->remove(password_secret_name(id));
}

std::optional<ConnectionRecord> find_mail_connection(const Registry& registry,
                                                     const std::optional<std::string>& selector) {
  // A selector of spaces only counts as no selector and leads to the default mailbox.
  const std::string wanted = selector ? std::string(base::trim_unicode_space(*selector)) : std::string();
  if (!wanted.empty()) {
    for (const auto& record : registry.connections) {
      if (record.kind != "mail") continue;
      // Id, account and display name are tested together for each record, so the first record in
      // list order that matches by any of them wins. The id must match exactly; the other two
      // ignore ASCII case only.
      if (record.id == wanted || base::ascii_iequals(record.account, wanted) ||
          base::ascii_iequals(record.display_name, wanted)) {
        return record;
      }
    }
    // A named mailbox that isn't found never falls back to the default, so mail can't go through a
    // different account than the one asked for.
    return std::nullopt;
  }
  for (const auto& record : registry.connections) {
    if (record.kind == "mail" && record.is_default) return record;
  }
  // With no default marked, the first mail record serves.
  for (const auto& record : registry.connections) {
    if (record.kind == "mail") return record;
  }
  return std::nullopt;
}

// The key is put into a backend path, so characters such as "/" or "." must not get through.
std::expected<void, std::string> check_provider_key(std::string_view provider) {
  const bool valid =
      !provider.empty() && provider.size() <= 32 && std::all_of(provider.begin(), provider.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
  if (valid) return {};
  // Cut by code points rather than bytes, so the quoted name can't end in the middle of a
  // character.
  std::u32string wide = base::utf8_decode(provider);
  if (wide.size() > 32) wide.resize(32);
  return std::unexpected("Неизвестный провайдер подключения: «" + base::utf8_encode(wide) + "»");
}

std::expected<MailCredentials, std::string> mail_credentials(const ConnectionServices& services,
                                                             const std::optional<std::string>& selector) {
  const Registry registry = read_connections_registry();
  auto record = find_mail_connection(registry, selector);
  if (!record) {
    if (selector) return std::unexpected("needs_connection: ящик «" + *selector + "» не подключён");
    return std::unexpected(std::string("needs_connection: Почта не подключена: вызови email_connect"));
  }
  // Any auth value other than "oauth" means a password login. The secret stays empty until one of
  // the branches below fills it.
  MailCredentials credentials{record->id, record->provider, record->account,
                              {},         record->server,   record->auth != "oauth"};
  if (!services.secrets) return std::unexpected(std::string("Хранилище секретов недоступно"));
  if (credentials.uses_password) {
    auto stored = services.secrets->read(password_secret_name(record->id));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      return std::unexpected(std::string("reauth_required: пароль ящика не найден в хранилище — переподключите почту"));
    }
    credentials.secret = std::move(**stored);
    return credentials;
  }

  // Declared before the guard so that the mutex outlives it. The tokens are read only once the
  // lock is held: an operation that waited for another's renewal then finds the new token and
  // doesn't renew again.
  auto lock_holder = renewal_lock(record->id);
  std::lock_guard renewal(*lock_holder);
  auto stored = read_oauth_secret(services, record->id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(std::string("reauth_required: токен ящика не найден в хранилище — переподключите почту"));
  OauthSecret secret = std::move(**stored);
  // An expires_at of 0 means the expiry is unknown, and the token is used as it is. Otherwise more
  // than 60 seconds must remain: at now = 1,000,000, an expiry of 1,060,001 is still used, while
  // 1,060,000 is renewed.
  if (secret.expires_at == 0 || secret.expires_at > now_ms() + 60'000) {
    credentials.secret = secret.access_token;
    return credentials;
  }
  if (secret.refresh_token.empty()) return std::unexpected(std::string(kExpired));
  if (auto key = check_provider_key(record->provider); !key) return std::unexpected("reauth_required: " + key.error());
  Json body = Json::object();
  body["device_id"] = services.device_id ? services.device_id() : std::string();
  body["refresh_token"] = secret.refresh_token;
  if (!services.backend_post) return std::unexpected("reauth_required: " + std::string(kNoAccountBackend));
  auto reply = services.backend_post("/oauth/" + record->provider + "/refresh", body);
  if (!reply) return std::unexpected("reauth_required: " + reply.error().message);
  const Json empty = Json::object();
  // A reply that isn't an object is treated as an empty one and ends as a missing access token
  // below.
  const Json& object = reply->is_object() ? *reply : empty;
  auto access = object.find("access_token");
  if (access == object.end() || !access->is_string() || access->get<std::string>().empty()) {
    return std::unexpected(std::string(kExpired));
  }
  std::optional<std::uint64_t> expires_in;
  if (auto it = object.find("expires_in"); it != object.end()) expires_in = non_negative_integer(*it);
  // The old refresh token is kept unless the reply brings another; without it the next renewal
  // would have nothing to send.
  OauthSecret renewed{access->get<std::string>(), secret.refresh_token, 0};
  if (auto it = object.find("refresh_token"); it != object.end() && it->is_string())
    renewed.refresh_token = it->get<std::string>();
  // expires_in is in seconds and the clock in milliseconds: 3600 adds 3,600,000. If it is missing,
  // malformed or 0, expires_at stays 0, and later calls use the token without renewing it.
  if (expires_in && *expires_in != 0) renewed.expires_at = now_ms() + *expires_in * 1000;
  // Stored before the lock is released, so the next operation reads the renewed pair. If the write
  // fails, the operation fails too, and the new token isn't handed out.
  if (auto written = write_oauth_secret(services, record->id, renewed); !written)
    return std::unexpected(written.error());
  credentials.secret = renewed.access_token;
  return credentials;
}

// The clock runs with the mutex held, so a replacement must not call this function or
// set_credentials_clock, or it would deadlock.
std::uint64_t connections_clock_ms() {
  std::lock_guard lock(clock_mutex());
  return clock()();
}

// An empty function restores the system clock.
void set_credentials_clock(std::function<std::uint64_t()> next) {
  std::lock_guard lock(clock_mutex());
  clock() = next ? std::move(next) : [] { return unix_time_ms(); };
}

}  // namespace nivora::connections
