// The remote link's page commands: the connection link's QR code and opener, start at login, keep-awake.
#include "src/remote/commands.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#include "src/backend/backend_state.hpp"
#include "src/conversations/phone_files.hpp"
#include "src/core/app.hpp"
#include "src/core_services/launch.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/remote/connection_link.hpp"
#include "src/remote/files.hpp"
#include "src/remote/keep_awake.hpp"
#include "src/remote/socket.hpp"
#include "src/shell_open/opener.hpp"
#include "tools/test_seams.hpp"

namespace nivora::remote {

// Gives the remote commands their bodies: a handler reads its arguments, calls a helper, and turns
// a failed step into a command error. The backend is looked up in the app's states at call time
// and not here, so registration does not depend on it being set up. The signal socket and the
// keep-awake holder are made once and shared between the app's states and the handlers that drive
// them. The app is captured by reference and so has to outlive the registered handlers and hooks.
void register_remote(App& app) {
  auto& commands = app.commands();
  commands.set_body("remote_qr_svg", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto svg = render_connection_qr_svg(args.string("text"));
    if (!svg) return command_error(svg.error());
    return Json(*svg);
  });
  // Takes a narrower set of links than the QR command: a web app link can be drawn but is refused
  // here, before the opener is started.
  commands.set_body("remote_open_link", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    const std::string& url = args.string("url");
    if (!is_messenger_link(url)) return command_error(std::string(kNotAConnectionLinkOpen));
    if (auto opened = shell_open::run_opener(url); !opened) {
      return command_error(shell_open::shell_open_error(opened.error(), url));
    }
    return Json();
  });
  // Without `enabled` this only reports; with it the entry is written or removed first. The reply
  // is read back from the disk, so it shows the resulting state and not the wish.
  commands.set_body("remote_autostart", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    const auto enabled = args.optional_boolean("enabled");
    // End-to-end tests never touch the user's login settings.
    if (std::getenv("NIVORA_E2E") != nullptr) return Json(enabled.value_or(false));
    auto entry = LoginStart::default_entry();
    if (!entry) return command_error("autostart: no configuration folder");
    std::error_code ec;
    LoginStart login(*entry, std::filesystem::read_symlink("/proc/self/exe", ec));
    if (enabled) {
      auto changed = *enabled ? login.enable() : login.disable();
      if (!changed) return command_error(changed.error());
    }
    return Json(login.enabled());
  });
  commands.set_body("remote_upload_file", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto backend = app.states().get<backend::BackendState>();
    if (!backend) return command_error("backend is not set up");
    auto storage = remote_files_client();
    if (!storage) return command_error(storage.error());
    auto sent = upload_remote_file(*backend, **storage, std::filesystem::path(args.string("path")));
    if (!sent) return command_error(sent.error());
    return page_json(*sent);
  });
  commands.set_body("remote_download_file", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto folder = conversations::remote_files_dir();
    if (!folder) return command_error(folder.error());
    auto backend = app.states().get<backend::BackendState>();
    if (!backend) return command_error("backend is not set up");
    auto storage = remote_files_client();
    if (!storage) return command_error(storage.error());
    auto saved = download_remote_file(*backend, **storage, *folder, args.string("url"), args.string("name"));
    if (!saved) return command_error(saved.error());
    return page_json(*saved);
  });
  SocketHooks hooks;
  auto backend_of = [&app] { return app.states().get<backend::BackendState>(); };
  // Without a backend the attempt fails as "unauthorized", and the socket's loop tries again after
  // its backoff, looking the backend up anew.
  hooks.access_token = [backend_of]() -> std::expected<std::string, backend::BackendError> {
    auto backend = backend_of();
    if (!backend)
      return std::unexpected(backend::BackendError{"unauthorized", "Требуется вход в аккаунт", 0, std::nullopt});
    return backend->require_access_token();
  };
  // Without a backend the address is empty, which socket_url reports as an error for want of a
  // scheme.
  hooks.base_url = [backend_of] {
    auto backend = backend_of();
    return backend ? backend->base_url() : std::string();
  };
  hooks.device_id = [backend_of] {
    auto backend = backend_of();
    return backend ? backend->device_id() : std::string();
  };
  hooks.app_version = [backend_of] {
    auto backend = backend_of();
    return backend ? backend->app_version() : std::string();
  };
  hooks.locale = [] {
    return std::string(core_services::current_ui_locale() == core_services::UiLocale::en ? "en" : "ru");
  };
  hooks.emit = [&app](std::string_view event, const Json& payload) { app.emit(std::nullopt, event, payload); };
  // Plain ws:// only in a test build's end-to-end runs and only to this machine (the fake backend).
  hooks.allow_loopback_ws = tools::test_seams_built() && std::getenv("NIVORA_E2E") != nullptr;
  // The hooks are moved in, so they have to be complete by now. A shared pointer is needed because
  // start() hands shared_from_this to its detached thread.
  auto socket = std::make_shared<RemoteSocketState>(std::move(hooks));
  app.states().manage(socket);
  commands.set_body("remote_socket_start", [socket](const CommandArgs&, const CommandContext&) -> CommandReply {
    socket->start();
    return Json();
  });
  commands.set_body("remote_socket_stop", [socket](const CommandArgs&, const CommandContext&) -> CommandReply {
    socket->stop();
    return Json();
  });
  auto power = app.services().power;
  // It has to be held by a shared pointer before the first command: spawn_thread takes
  // weak_from_this, and an empty weak pointer would end the thread after its first sleep.
  auto keep_awake =
      std::make_shared<KeepAwake>(power, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  app.states().manage(keep_awake);
  commands.set_body("remote_keep_awake", [keep_awake](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // A missing `wanted` leaves the stored wish as it was and still runs a fresh check.
    return keep_awake->set_wanted(args.optional_boolean("wanted"));
  });
}

}  // namespace nivora::remote
