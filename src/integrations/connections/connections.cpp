// Saving connections, the OAuth flow, the deep link and the connection commands.
#include "src/integrations/connections/connections.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "src/core/app.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/integrations/mail/engine/session.hpp"
#include "src/lifecycle/exit.hpp"
#include "tools/process.hpp"
#include "tools/trace.hpp"

namespace nivora::connections {

namespace {

// The half of an OAuth attempt that stays in this process between oauth_begin and
// oauth_complete_body. The state ties the returning link to this attempt, the provider picks the
// callback path, and the verifier is sent only with the final exchange. The expiry is in
// milliseconds on the oauth_now() clock.
struct PendingBegin {
  std::string state;
  std::string provider;
  std::string code_verifier;
  std::uint64_t expires_at = 0;
};

// The function-local static is built on first use, and C++ makes that safe across threads. Hold
// this mutex for every access to pending_begin().
std::mutex& pending_begin_mutex() {
  static std::mutex mutex;
  return mutex;
}
// There is a single slot, so a second oauth_begin replaces the first attempt, and the first one's
// state no longer matches.
std::optional<PendingBegin>& pending_begin() {
  static std::optional<PendingBegin> slot;
  return slot;
}
std::mutex& pending_callback_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Holds the latest return link until a page takes it; a newer link overwrites one not yet taken.
// Guarded by pending_callback_mutex().
std::optional<std::string>& pending_callback() {
  static std::optional<std::string> slot;
  return slot;
}

std::uint64_t oauth_now() {
  return connections_clock_ms();
}

// JSON integers may be stored signed or unsigned, so both forms are tried. 3600 gives 3600; -1,
// 3.5 and the string "3600" give none.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

ConnectionError failure(std::string_view code, std::string message) {
  return ConnectionError{std::string(code), std::move(message), 0, std::nullopt};
}
// A failure without a kind of its own: an input message, the secret store, the registry's file.
ConnectionError failed(std::string message) {
  return failure(kConnectionFailed, std::move(message));
}

// A reply that is not an object, a missing key, a null and a value of another type all give none,
// so callers need one check for a malformed reply. An empty string is still returned, and callers
// that cannot use one test for it themselves.
std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string provider_display_name(std::string_view provider) {
  if (provider == "yandex") return "Яндекс Почта";
  if (provider == "mailru") return "Почта Mail.ru";
  return "Почта";
}

std::expected<ConnectionRecord, ConnectionError> save_mail_connection(const ConnectionServices& services,
                                                                      const SaveRequest& request) {
  // Both ways of connecting end here: imap_connect_body brings a password, oauth_complete_body
  // brings tokens. The order is id, input checks, login test, secret, registry, and each failure
  // returns before the later steps run.
  const std::string display_name = provider_display_name(request.provider);
  std::string id;
  // Connecting the same mailbox again reuses its id, so the secrets and the record are replaced
  // instead of doubled. The account is compared without ASCII case: "User" and "user" at the same
  // domain are one mailbox, but under another provider they are a separate connection.
  for (const auto& record : read_connections_registry().connections) {
    if (record.provider == request.provider && base::ascii_iequals(record.account, request.account)) {
      id = record.id;
      break;
    }
  }
  if (id.empty()) id = new_connection_id();

  std::string test_secret;
  // Tokens win when a request carries both kinds of secret; the choice here must match the one
  // made when the secret is stored below.
  if (request.oauth) {
    test_secret = request.oauth->access_token;
  } else if (request.password) {
    test_secret = *request.password;
  } else {
    return std::unexpected(failed("Нечем входить в ящик: нет ни токена, ни пароля"));
  }
  // An OAuth reply without an account arrives here as an empty string, so this check also covers a
  // provider that named no address.
  if (request.account.find('@') == std::string::npos) {
    return std::unexpected(failed("Провайдер не назвал адрес ящика. Введите адрес вручную в «Подключениях»"));
  }

  // The new secret proves itself before it replaces the stored one: a failed re-connection leaves
  // the working secret of the connection in place.
  MailCredentials credentials{id,          request.provider, request.account,
                              test_secret, request.server,   request.auth != "oauth"};
  if (auto tested = mail::mail_test_connection(credentials); !tested) {
    // The test ran under the connection's id, so that id is logged out before returning; no secret
    // or registry write has happened yet.
    mail::mail_logout_account(id);
    // The short text is what the user reads; the kind the full text began with is the page's code.
    return std::unexpected(failure(mail_error_code(tested.error()), mail_error_text(tested.error())));
  }
  if (!services.secrets) return std::unexpected(failed("Хранилище секретов недоступно"));
  if (request.oauth) {
    // The new secret is written before the other kind is removed. If the write fails, the function
    // returns with the old password still stored. The result of the removal is ignored, so it
    // cannot fail the connection.
    if (auto written = write_oauth_secret(services, id, *request.oauth); !written)
      return std::unexpected(failed(written.error()));
    (void)services.secrets->remove(password_secret_name(id));
  } else {
    // The password is certain to be present here: without tokens, a request lacking one was
    // refused before the login test.
    if (auto written = services.secrets->write(password_secret_name(id), *request.password); !written) {
      return std::unexpected(failed(written.error()));
    }
    (void)services.secrets->remove(oauth_secret_name(id));
  }

  ConnectionRecord record;
  record.id = id;
  record.provider = request.provider;
  record.kind = "mail";
  record.account = request.account;
  record.display_name = display_name;
  record.auth = request.auth;
  record.scopes = request.scopes;
  record.created_at = unix_time_ms();
  record.last_ok_at = unix_time_ms();
  record.server = request.server;
  // Filled inside the update callback with what upsert_connection returns, so the caller gets the
  // entry as placed in the list and not the draft above.
  ConnectionRecord placed;
  // The registry comes last, so no record is added for a login that failed its test or a secret
  // that could not be stored.
  auto updated = update_connections_registry([&](Registry& registry) -> std::expected<void, std::string> {
    placed = upsert_connection(registry.connections, record);
    return {};
  });
  if (!updated) return std::unexpected(failed(updated.error()));
  return placed;
}

std::expected<ConnectionRecord, ConnectionError> imap_connect_body(const ConnectionServices& services,
                                                                   const ImapConnectArgs& args) {
  const std::string address = std::string(base::trim_unicode_space(args.address));
  if (address.empty() || address.find('@') == std::string::npos) {
    return std::unexpected(failed("Нужен адрес ящика целиком, вида name@mail.ru"));
  }
  // Trimming only decides whether the password is blank; it is passed on exactly as typed, while
  // the address is stored trimmed.
  if (base::trim_unicode_space(args.password).empty())
    return std::unexpected(failed("Нужен пароль приложения из настроек ящика"));
  std::optional<CustomServer> server;
  // A custom server needs both hosts; ports alone have no effect. With both hosts and no ports,
  // the usual implicit-TLS ports 993 for IMAP and 465 for SMTP are used.
  if (args.imap_host && args.smtp_host) {
    server = CustomServer{*args.imap_host, args.imap_port.value_or(993), *args.smtp_host, args.smtp_port.value_or(465)};
  }
  // With no OAuth secret in the request, save_mail_connection takes its password branch.
  return save_mail_connection(
      services, SaveRequest{args.provider, address, "app_password", {"mail"}, std::nullopt, args.password, server});
}

namespace {

bool has_connection(const Registry& registry, std::string_view id) {
  return std::any_of(registry.connections.begin(), registry.connections.end(),
                     [&](const ConnectionRecord& record) { return record.id == id; });
}

// The registry's refusal: an id that is not there (seen under the registry's lock), or its file's failure.
ConnectionError registry_refusal(bool missing, std::string text) {
  // Only a missing id gets its own code, so the page can tell a stale list from a registry that
  // could not be updated.
  return missing ? failure(kConnectionNotFound, std::move(text)) : failed(std::move(text));
}

}  // namespace

std::expected<Json, ConnectionError> connection_set_default_body(std::string_view id) {
  bool missing = false;
  auto updated = update_connections_registry([&](Registry& registry) {
    // Looked up in the same registry that is being changed, so the answer cannot differ from what
    // set_default_connection sees. If the update fails for another reason, `missing` stays false
    // and the code is the general one.
    missing = !has_connection(registry, id);
    return set_default_connection(registry.connections, id);
  });
  if (!updated) return std::unexpected(registry_refusal(missing, updated.error()));
  // The reply is built from the registry the update returned, without reading it again.
  return records_reply(updated->connections);
}

std::expected<void, ConnectionError> connection_remove_body(const ConnectionServices& services, std::string_view id) {
  // The session and the secrets go first and the record last, so the connection's id stays in the
  // registry until both have been dealt with.
  mail::mail_logout_account(std::string(id));
  delete_connection_secrets(services, id);
  bool missing = false;
  auto updated = update_connections_registry([&](Registry& registry) -> std::expected<void, std::string> {
    if (!remove_connection_record(registry.connections, id)) {
      // Set only when the record was not found; any other error from the update leaves it false
      // and is reported as a general failure.
      missing = true;
      return std::unexpected("Подключение " + std::string(id) + " не найдено");
    }
    return {};
  });
  if (!updated) return std::unexpected(registry_refusal(missing, updated.error()));
  return {};
}

// ---- OAuth ----

Pkce make_pkce() {
  // Collects 32 bytes, 16 from each of two random UUIDs. Version 4 fixes 6 of a UUID's 128 bits,
  // which leaves 244 random bits in total.
  std::string raw;
  for (int i = 0; i < 2; ++i) {
    const std::string uuid = core_services::random_uuid_v4();
    std::string hex;
    for (char c : uuid) {
      // Without its dashes a UUID is 32 hex digits, which the next loop reads in pairs: "7f"
      // becomes the byte 127.
      if (c != '-') hex.push_back(c);
    }
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      raw.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  Pkce pkce;
  pkce.verifier = base::base64url_encode(raw);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the encoded verifier text, not the raw bytes: PKCE's S256 method has the
  // server hash the verifier string it receives, so hashing `raw` would never match.
  SHA256(reinterpret_cast<const unsigned char*>(pkce.verifier.data()), pkce.verifier.size(), digest);
  pkce.challenge = base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return pkce;
}

// Finds the host roughly as a browser would and refuses a link that is not https or has no usable
// host. It only judges the text; the caller opens the URL it already holds.
std::expected<void, std::string> require_https_consent_url(std::string_view url) {
  const std::string refusal = "Сервер прислал ссылку согласия не на https — подключение не начато";
  const std::string text = std::string(base::trim_unicode_space(url));
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(refusal);
  std::string scheme = text.substr(0, colon);
  scheme = base::ascii_lower(scheme);
  if (scheme != "https") return std::unexpected(refusal);
  std::string rest = text.substr(colon + 1);
  // URL Standard: special schemes accept any run of slashes and backslashes before the host.
  std::size_t pos = 0;
  while (pos < rest.size() && (rest[pos] == '/' || rest[pos] == '\\')) ++pos;
  // The search starts after the run of slashes, otherwise the authority would come out empty. A
  // backslash ends the authority just as a slash does.
  const auto end = rest.find_first_of("/\\?#", pos);
  std::string authority = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  // User info ends at the last '@', so "user@host:443" goes on as "host:443".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // An IPv6 host contains colons, so it is cut at its bracket and not at a port: "[::1]:443" gives
  // "[::1]". Without a closing bracket, find returns npos, npos + 1 wraps to 0, and the empty host
  // is refused below.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto port = host.rfind(':'); port != std::string::npos) {
    host = host.substr(0, port);
  }
  if (host.empty() || host.find_first_of(" <>^|%") != std::string::npos) return std::unexpected(refusal);
  return {};
}

std::expected<OauthBegun, ConnectionError> oauth_begin(const ConnectionServices& services, const std::string& provider,
                                                       const UrlOpener& open) {
  // The provider becomes part of the request path below, so its key is checked before anything is
  // sent.
  if (auto key = check_provider_key(provider); !key) return std::unexpected(failed(key.error()));
  const Pkce pkce = make_pkce();
  Json body = Json::object();
  // Only the challenge leaves the process now; the verifier waits in the pending slot until the
  // code is exchanged.
  body["code_challenge"] = pkce.challenge;
  body["device_id"] = services.device_id ? services.device_id() : std::string();
  if (!services.backend_post) return std::unexpected(failed(std::string(kNoAccountBackend)));
  auto reply = services.backend_post("/oauth/" + provider + "/start", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto state = string_member(*reply, "state");
  // An empty state could never be matched safely: it counts as missing.
  if (!state || state->empty()) return std::unexpected(failed("Сервер не вернул state подключения"));
  auto url = string_member(*reply, "authorize_url");
  if (!url) return std::unexpected(failed("Сервер не вернул ссылку согласия"));
  if (auto https = require_https_consent_url(*url); !https) return std::unexpected(failed(https.error()));
  {
    std::lock_guard lock(pending_begin_mutex());
    // Stored before the browser opens, because the return link may come back at once and must find
    // its attempt. The attempt lives 600'000 ms, ten minutes: begun at 1'000'000, it is refused
    // from 1'600'000 on.
    pending_begin() = PendingBegin{*state, provider, pkce.verifier, oauth_now() + 600'000};
  }
  if (auto opened = open(*url); !opened) {
    return std::unexpected(failure(kBrowserNotOpened, "Не удалось открыть браузер: " + opened.error()));
  }
  return OauthBegun{*state, *url};
}

std::expected<ConnectionRecord, ConnectionError> oauth_complete_body(const ConnectionServices& services,
                                                                     const std::string& code,
                                                                     const std::string& state) {
  std::optional<PendingBegin> record;
  {
    std::lock_guard lock(pending_begin_mutex());
    // Taking the attempt out makes it single use: any call, even one with the wrong state, empties
    // the slot. The reset is needed because a moved-from optional still counts as holding a value.
    // The lock ends before the network request.
    record = std::move(pending_begin());
    pending_begin().reset();
  }
  // All these cases give the same code, since the user's way out is the same: start again. The
  // expiry moment itself already counts as expired.
  if (!record || state.empty() || record->state != state || oauth_now() >= record->expires_at) {
    return std::unexpected(failure(kOauthStateInvalid, "Подключение устарело: нажмите «Подключить» ещё раз"));
  }
  Json body = Json::object();
  body["code"] = std::string(base::trim_unicode_space(code));
  body["code_verifier"] = record->code_verifier;
  body["device_id"] = services.device_id ? services.device_id() : std::string();
  body["state"] = state;
  if (!services.backend_post) return std::unexpected(failed(std::string(kNoAccountBackend)));
  // The provider comes from the stored attempt and not from the caller, so the code goes to the
  // provider the consent was started with.
  auto reply = services.backend_post("/oauth/" + record->provider + "/callback", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto access = string_member(*reply, "access_token");
  if (!access || access->empty())
    return std::unexpected(failure(kNoMailboxAccess, "Провайдер не выдал доступ к ящику"));
  std::optional<std::uint64_t> expires_in;
  // The contains check matters: operator[] on this non-const object would insert a null for a
  // missing key.
  if (reply->is_object() && reply->contains("expires_in")) expires_in = non_negative_integer((*reply)["expires_in"]);
  OauthSecret secret{*access, string_member(*reply, "refresh_token").value_or(""), 0};
  // A lifetime is counted in seconds and the clock in milliseconds, so 3600 adds 3'600'000. A
  // missing, invalid or zero lifetime leaves expires_at at 0.
  if (expires_in && *expires_in != 0) secret.expires_at = oauth_now() + *expires_in * 1000;
  std::vector<std::string> scopes;
  if (auto scope = string_member(*reply, "scope")) scopes = base::split_unicode_space(*scope);
  // A reply without an account passes an empty string, which save_mail_connection refuses with a
  // request to enter the address by hand.
  return save_mail_connection(services, SaveRequest{record->provider, string_member(*reply, "account").value_or(""),
                                                    "oauth", scopes, secret, std::nullopt, std::nullopt});
}

std::optional<std::string> find_deep_link_arg(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    const std::string trimmed = std::string(base::trim_unicode_space(argument));
    if (trimmed.size() < 9) continue;
    std::string prefix = trimmed.substr(0, 9);
    prefix = base::ascii_lower(prefix);
    if (prefix == "nivora://") return trimmed;
  }
  return std::nullopt;
}

bool handle_oauth_deep_link(App& app, const std::vector<std::string>& arguments) {
  auto url = find_deep_link_arg(arguments);
  if (!url) return false;
  tools::trace_note_line("connections", "пришла ссылка возврата OAuth");
  {
    // The link is stored before the event goes out, so a page that reacts by asking for it finds
    // it. A page that was not listening yet can still fetch it later through
    // oauth_pending_callback.
    std::lock_guard lock(pending_callback_mutex());
    pending_callback() = *url;
  }
  app.emit(std::nullopt, "oauth-callback", Json(*url));
  return true;
}

std::optional<std::string> take_pending_oauth_callback() {
  std::lock_guard lock(pending_callback_mutex());
  auto url = std::move(pending_callback());
  // The move leaves the optional engaged with an emptied string; without the reset, the next call
  // would return that instead of none.
  pending_callback().reset();
  return url;
}

std::expected<void, std::string> open_in_browser(const std::string& url, std::chrono::milliseconds patience) {
  // Both variables must be set for the log to replace the browser; with only one of them, xdg-open
  // runs as usual.
  if (std::getenv("NIVORA_E2E") != nullptr) {
    if (const char* log = std::getenv("NIVORA_OPEN_URL_LOG")) {
      std::ofstream out(log, std::ios::app);
      out << url << "\n";
      if (!out) return std::unexpected(std::string("журнал ссылок не записан"));
      return {};
    }
  }
  tools::ChildSpec spec;
  // The URL is an argv element of its own, so no shell splits or expands the characters in it.
  spec.argv = {"xdg-open", url};
  spec.capture_output = false;
  auto child = tools::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // Still running after `patience` counts as success. The child is handed over to be reaped in the
  // background, so this call neither blocks on it nor leaves a zombie.
  if (!(*child)->wait_exit_for(patience)) {
    tools::ChildProcess::reap_in_background(std::move(*child));
    return {};
  }
  const int code = (*child)->wait();
  // An opener that ended in time must have exited with 0; oauth_begin turns this error into the
  // browser_not_opened code.
  if (code != 0) return std::unexpected("xdg-open завершился с кодом " + std::to_string(code));
  return {};
}

namespace {

// The page's rejection: the error record, its text as the commands word it and the code it decides by.
CommandReply refused(const ConnectionError& error) {
  return std::unexpected(page_json(backend::serialize_backend_error(error)));
}

}  // namespace

void register_connections(App& app) {
  auto& commands = app.commands();
  // Shared by the handlers below, which outlive this function; each one that needs the services
  // holds its own reference.
  auto services = std::make_shared<ConnectionServices>(connection_services(app));
  // Common ending of the two commands that save a connection; the record comes as JSON text and is
  // parsed back into a value for the reply.
  auto reply_record = [](const std::expected<ConnectionRecord, ConnectionError>& saved) -> CommandReply {
    if (!saved) return refused(saved.error());
    return Json::parse(connection_record_result(*saved));
  };

  commands.set_body("connections_list", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    return records_reply(read_connections_registry().connections);
  });
  commands.set_body("connection_set_default", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto list = connection_set_default_body(args.string("id"));
    if (!list) return refused(list.error());
    return *list;
  });
  commands.set_body("connection_remove", [services](const CommandArgs& args, const CommandContext&) -> CommandReply {
    if (auto removed = connection_remove_body(*services, args.string("id")); !removed) return refused(removed.error());
    // Success has nothing to report, so the page receives null.
    return Json();
  });
  commands.set_body("imap_connect",
                    [services, reply_record](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      ImapConnectArgs connect{args.string("provider"),        args.string("address"),
                                              args.string("password"),        args.optional_string("imapHost"),
                                              args.optional_port("imapPort"), args.optional_string("smtpHost"),
                                              args.optional_port("smtpPort")};
                      return reply_record(imap_connect_body(*services, connect));
                    });
  commands.set_body("oauth_begin", [services](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // Uses the default patience, so this command can wait up to ten seconds for the opener before
    // it replies.
    auto begun =
        oauth_begin(*services, args.string("provider"), [](const std::string& url) { return open_in_browser(url); });
    if (!begun) return refused(begun.error());
    Json reply = Json::object();
    reply["state"] = begun->state;
    reply["authorize_url"] = begun->authorize_url;
    return reply;
  });
  commands.set_body("oauth_complete",
                    [services, reply_record](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      return reply_record(oauth_complete_body(*services, args.string("code"), args.string("state")));
                    });
  commands.set_body("oauth_pending_callback", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto url = take_pending_oauth_callback();
    // Null tells the page that no link is waiting; a link is handed out only once.
    if (!url) return Json();
    return Json(*url);
  });

  // Holds the app by reference, so the handler must not be called after the app is gone.
  app.set_deep_link_handler(
      [&app](const std::vector<std::string>& arguments) { return handle_oauth_deep_link(app, arguments); });
  app.add_last_task_hook([] { mail::mail_logout_all(); });
  // Outcome stamps still on their way to the file are written before the process ends.
  if (auto steps = app.states().get<lifecycle::ExitSteps>())
    steps->after_final_exit([] { flush_connections_registry(); });
}

}  // namespace nivora::connections
