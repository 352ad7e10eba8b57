// The four dictation commands: `voice_start` waits on the network; the other three only queue.
#include "src/voice/commands.hpp"

#include "src/backend/backend_state.hpp"
#include "src/backend/commands.hpp"
#include "src/core/app.hpp"
#include "src/voice/session.hpp"

namespace nivora::voice {

// Joins the dictation state to the application: hooks give it the token, configuration, device
// details and a way to emit messages, and four command bodies drive it. The backend is looked up
// at each hook call, so a backend registered later is still found. The hooks hold a reference to
// the app, which must therefore outlive them, while each command body shares ownership of the
// state.
void register_voice(App& app) {
  auto backend_of = [&app] { return app.states().get<backend::BackendState>(); };
  VoiceHooks hooks;
  hooks.access_token = [backend_of]() -> std::expected<std::string, backend::BackendError> {
    auto backend = backend_of();
    // Without a backend the token and config hooks fail as unauthorized, which ends a start early;
    // the two device hooks below return empty strings instead.
    if (!backend) return std::unexpected(backend::unauthorized_error());
    return backend->require_access_token();
  };
  hooks.config = [backend_of]() -> std::expected<Json, backend::BackendError> {
    auto backend = backend_of();
    if (!backend) return std::unexpected(backend::unauthorized_error());
    return backend::api_public_get(*backend, "/config");
  };
  hooks.device_id = [backend_of] {
    auto backend = backend_of();
    return backend ? backend->device_id() : std::string();
  };
  hooks.app_version = [backend_of] {
    auto backend = backend_of();
    return backend ? backend->app_version() : std::string();
  };
  hooks.emit = [&app](const std::string& window, const Json& message) {
    // An empty window label becomes nullopt, so the message is emitted without a target window.
    app.emit(window.empty() ? std::nullopt : std::optional<std::string>(window), "voice://message", message);
  };
  auto state = std::make_shared<VoiceState>(std::move(hooks));
  app.states().manage(state);

  auto& commands = app.commands();
  commands.set_body(
      "voice_start",
      [state](const CommandArgs&, const CommandContext& context) -> CommandReply {
        // This call blocks until the socket is open or has failed, hence the on_network mark
        // below.
        if (auto started = state->start(context.window_label); !started) {
          return std::unexpected(Json(backend::serialize_backend_error(started.error())));
        }
        return Json();
      },
      BodyWaits::on_network);
  commands.set_body("voice_audio", [state](const CommandArgs& args, const CommandContext&) -> CommandReply {
    state->audio(args.string("chunk"));
    return Json();
  });
  commands.set_body("voice_stop", [state](const CommandArgs&, const CommandContext&) -> CommandReply {
    state->stop();
    return Json();
  });
  commands.set_body("voice_cancel", [state](const CommandArgs&, const CommandContext&) -> CommandReply {
    state->cancel();
    return Json();
  });
}

}  // namespace nivora::voice
