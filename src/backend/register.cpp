// Builds the backend client at setup and connects the account and backend commands.
#include <cstdlib>

#include "src/backend/commands.hpp"
#include "src/backend/setup.hpp"
#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace nivora::backend {

namespace {

CommandReply error_reply(const BackendError& error) {
  return std::unexpected(Json(serialize_backend_error(error)));
}

CommandReply json_reply(std::expected<Json, BackendError> result) {
  if (!result) return error_reply(result.error());
  return std::move(*result);
}

// The SIGTERM path gives the whole exit ten seconds; the stored token's wait takes half at most.
constexpr std::chrono::seconds kExitRefreshWait{5};

CommandReply account_reply(const std::expected<AccountInfo, BackendError>& result) {
  if (!result) return error_reply(result.error());
  return Json(serialize_account_info(*result));
}

// Bodies find the client at call time: it is registered by the setup step, after the commands.
template <class Operation>
CommandBody with_state(App& app, Operation operation) {
  return [&app, operation](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto state = app.states().get<BackendState>();
    if (!state) return command_error("Клиент сервера ещё не запущен");
    return operation(*state, args);
  };
}

// Stands in when the platform provides no keyring: every use fails with a clear message, so a
// sign-in reports it instead of keeping a session that could not be persisted.
class UnavailableSecretStore final : public platform::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view) override { return fail(); }
  std::expected<void, std::string> write(std::string_view, std::string_view) override { return fail(); }
  std::expected<void, std::string> remove(std::string_view) override { return fail(); }

 private:
  static std::unexpected<std::string> fail() { return std::unexpected(std::string("Хранилище секретов недоступно")); }
};

}  // namespace

std::expected<void, std::string> setup_backend(App& app, BackendSetup setup) {
  BackendSettings settings;
  // NIVORA_BACKEND_URL is a test switch: the program a user runs talks to its built-in host only.
  settings.base_url =
      resolve_backend_base_url(NIVORA_BACKEND_BASE_URL, tools::test_seams_built() ? std::getenv("NIVORA_E2E") : nullptr,
                               std::getenv("NIVORA_BACKEND_URL"));
  settings.device_id = std::move(setup.device_id);
  settings.app_version = app.context().config.version;
  settings.refresh_token_key = std::move(setup.refresh_token_key);
  settings.secrets = app.services().secrets;
  if (!settings.secrets) settings.secrets = std::make_shared<UnavailableSecretStore>();
  settings.ui_language = std::move(setup.ui_language);
  settings.os_version = std::move(setup.os_version);
  settings.hardware_id = std::move(setup.hardware_id);
  auto state = BackendState::create(std::move(settings));
  if (!state) return std::unexpected(state.error());
  app.states().manage<BackendState>(std::move(*state));
  return {};
}

void register_backend(App& app) {
  auto& commands = app.commands();
  // Every body waits on the backend or on the secret store's D-Bus service.
  auto set_body = [&commands](std::string_view name, CommandBody command_body) {
    commands.set_body(name, std::move(command_body), BodyWaits::on_network);
  };
  auto sign_in = [&](std::string_view name, SignIn kind, const char* first, const char* second) {
    set_body(name, with_state(app, [kind, first, second](BackendState& state, const CommandArgs& args) {
               return account_reply(sign_in_request(state, kind, args.string(first), args.string(second),
                                                    args.boolean("expectGuestUpgrade")));
             }));
  };
  sign_in("auth_login", SignIn::password_login, "email", "password");
  sign_in("auth_register", SignIn::registration, "email", "password");
  sign_in("auth_code_login", SignIn::email_code, "email", "code");
  sign_in("auth_flash_call_login", SignIn::flash_call, "phone", "code");
  set_body("auth_guest",
           with_state(app, [](BackendState& state, const CommandArgs&) { return account_reply(auth_guest(state)); }));
  set_body("auth_send_code", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return json_reply(auth_send_code(state, args.string("email"), args.string("purpose")));
           }));
  set_body("auth_request_flash_call", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return json_reply(auth_request_flash_call(state, args.string("phone")));
           }));
  set_body("auth_reset_password", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return account_reply(
                 auth_reset_password(state, args.string("email"), args.string("code"), args.string("password")));
           }));
  set_body("auth_restore", with_state(app, [](BackendState& state, const CommandArgs&) -> CommandReply {
             auto restored = auth_restore(state);
             if (!restored) return error_reply(restored.error());
             if (!*restored) return Json();
             return Json(serialize_account_info(**restored));
           }));
  set_body("auth_logout", with_state(app, [](BackendState& state, const CommandArgs&) -> CommandReply {
             auth_logout(state);
             return Json();
           }));
  set_body("backend_info", with_state(app, [](BackendState& state, const CommandArgs&) -> CommandReply {
             return Json(backend_info(state));
           }));
  set_body("api_request", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return json_reply(api_request(state, args.string("method"), args.string("path"), args.json("body")));
           }));
  set_body("api_public_get", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return json_reply(api_public_get(state, args.string("path")));
           }));
  set_body("upload_trace", with_state(app, [](BackendState& state, const CommandArgs& args) {
             return json_reply(upload_trace(state, args.string("taskId"), args.string("traceJson")));
           }));
  // A refresh the server has answered is stored before the process ends (a quit or SIGTERM during a
  // start's restore): its old token is already retired, and the next start would find only that.
  if (auto steps = app.states().get<lifecycle::ExitSteps>()) {
    steps->after_final_exit([&app] {
      if (auto state = app.states().get<BackendState>(); state && !state->finish_refresh_exchanges(kExitRefreshWait)) {
        tools::trace_note_line("backend", "выход: обновление токена не закончилось за отведённое время");
      }
    });
  }
}

}  // namespace nivora::backend
