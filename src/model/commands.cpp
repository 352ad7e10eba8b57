// The model-step commands: read the request, register the call id, run the step, release the id.
#include "src/model/commands.hpp"

#include "src/backend/backend_state.hpp"
#include "src/core/app.hpp"
#include "src/model/gateway.hpp"
#include "src/model/own_key.hpp"
#include "tools/cancel.hpp"

namespace nivora::model {
namespace {

// The call's registration, when it has an id and the registry is there; its release is the end of scope.
std::optional<tools::CancelToken> register_call(App& app, const std::optional<std::string>& call_id) {
  // Without an id or a registry the call still runs, only with no token to cancel it by. The
  // gateway handler's call_id is required, so there the registry alone decides.
  auto registry = app.states().get<tools::CancelState>();
  if (!call_id || !registry) return std::nullopt;
  return tools::cancel_register(*registry, *call_id);
}

}  // namespace

// Both handlers keep a reference to app, which must outlive them.
void register_model(App& app) {
  app.commands().set_body(
      "gateway_chat_completion",
      [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
        auto request = read_gateway_request("gateway_chat_completion", args.json("request"));
        if (!request) return command_error(request.error());
        // Must live to the end of the handler: the token's scope is the registration, and the stop
        // check below refers to it.
        const auto token = register_call(app, request->call_id);
        auto stopped = [&token] { return token && tools::is_cancelled(*token); };
        // A cancel that arrived before the step started ends it without a request.
        if (stopped()) return std::unexpected(gateway_cancelled_error());
        auto backend = app.states().get<backend::BackendState>();
        BackendPost post = [&backend](std::string_view path, const Json& body,
                                      const std::function<bool()>& stop) -> std::expected<Json, Json> {
          // With no backend state the step fails as unauthorised, through the same error record as
          // a failed request.
          auto reply = backend
                           ? backend->send_backend_request(backend::HttpMethod::post, path, body, std::nullopt, stop)
                           : std::expected<Json, backend::BackendError>(std::unexpected(backend::unauthorized_error()));
          if (!reply) return std::unexpected(page_json(backend::serialize_backend_error(reply.error())));
          return std::move(*reply);
        };
        auto reply = run_gateway_completion(*request, post, stopped);
        // A stop that came while the reply was on its way still wins.
        if (stopped()) return std::unexpected(gateway_cancelled_error());
        // Comes after the stop check, so a call that fails because it was stopped reports the
        // cancellation and not the broken request.
        if (!reply) return std::unexpected(std::move(reply.error()));
        return page_json(serialize_model_reply(*reply));
      },
      BodyWaits::on_network);

  app.commands().set_body(
      "chat_completion",
      [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
        auto request = read_model_request("chat_completion", args.json("request"));
        if (!request) return command_error(request.error());
        const auto token = register_call(app, request->call_id);
        Interrupt interrupt;
        // The hooks are replaced only for a registered call. Otherwise Interrupt keeps its
        // defaults, and the checks below call stopped either way.
        if (token) {
          interrupt.stopped = [&token] { return tools::is_cancelled(*token); };
          interrupt.pause = [&token](std::chrono::milliseconds wait) {
            return tools::wait_call_cancelled_for(*token, wait);
          };
        }
        if (interrupt.stopped()) return command_error(std::string(kModelStopped));
        auto reply = request_model_api_completion(*request, interrupt);
        // Asked before the reply is looked at: a stop discards a finished answer and takes the
        // place of an error.
        if (interrupt.stopped()) return command_error(std::string(kModelStopped));
        if (!reply) return command_error(reply.error());
        return page_json(serialize_model_reply(*reply));
      },
      BodyWaits::on_network);
}

}  // namespace nivora::model
