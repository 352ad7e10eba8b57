// nivora-fake-backend: the scripted fake backend as a program for end-to-end tests.
//
//   nivora-fake-backend [--script FILE]
//
// Prints "port N" once it listens on 127.0.0.1 and serves until SIGTERM or SIGINT. The script is a
// JSON object; every member is optional:
//   {"tls": {"certificate": "server.pem", "key": "server.key"},
//    "auth": {"expires_in": 900, "accounts": [{"email": "a@b.c", "password": "secret"}],
//             "me": {"balance": {...}}},
//    "routes": [{"method": "GET", "path": "/x", "status": 200, "body": <json>, "text": "raw body",
//                "file": "bytes/of/this/file", "delay_ms": 0, "body_delay_ms": 0,
//                "drop": "none|before_reply|mid_body", "once": false}],
//    "model": [<steps of the scripted model, tests/model/scripted_model.hpp>],
//    "update": {"version": "9.0.0", "file_name": "p.tar.gz", "package": "path/of/package",
//               "signature": "path/of/minisig"},
//    "billing": {"balance": {...}, "free_tier": null, "plans": [...], "tasks": [...], "refund": {...},
//                "payment_page": "https://pay.example.test/checkout"},
// With "billing" the balance, plans, payments, refunds, feedback and telemetry paths are served by
// tests/backend/fake_billing.hpp (they come after the script's routes and replace the same paths);
// POST /__fake/payments/<id> {"status": "succeeded"} decides a payment as its provider would.
//    "vault": {"seed": [{"email": "a@b.c", "section": "notes", "records": [<wire records>]}]}}
// The update section serves the manifest at /updater/linux-x86_64.json and the package under /packages/.
// POST /v1/chat/completions, /v1/search and /v1/vision answer a signed-in account (401 otherwise); with
// "model" the chat completions follow the script, else they answer "ok" (the vision answer too).
// GET /__fake/requests answers the log of every request received. POST /__fake/script queues a
// one-shot reply while running: {"method", "path", "status", "body"} as a route of the script.
// POST /__fake/hold-refresh makes the next POST /auth/refresh rotate the token and then wait for
// POST /__fake/release-refresh before it answers.
// The personal sections' vault paths are served per account (tests/backend/fake_vault.hpp); the seed
// puts records into an account's section before the app starts.
// The phone link's file storage is served too: POST /remote/v1/files gives an upload slot under
// /_local/remote/ on this server, where PUT stores the bytes and GET serves them back.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"
#include "tests/backend/fake_billing.hpp"
#include "tests/backend/fake_update_host.hpp"
#include "tests/backend/fake_vault.hpp"
#include "tests/model/fake_model.hpp"
#include "tests/model/scripted_model.hpp"

namespace {

using nivora::fake::FakeResponse;
using nivora::fake::Json;

std::expected<FakeResponse, std::string> scripted_response(const Json& entry) {
  FakeResponse response;
  response.status = entry.value("status", 200);
  if (entry.contains("text")) {
    response.body = entry.at("text").get<std::string>();
    response.content_type = "text/plain";
  } else if (entry.contains("file")) {
    const std::string path = entry.at("file").get<std::string>();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path);
    response.body.assign(std::istreambuf_iterator<char>(in), {});
    response.content_type = "application/octet-stream";
  } else if (entry.contains("body")) {
    response.body = entry.at("body").dump();
  }
  response.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  response.body_delay = std::chrono::milliseconds(entry.value("body_delay_ms", 0));
  const std::string drop = entry.value("drop", "none");
  if (drop == "before_reply") {
    response.drop = FakeResponse::Drop::before_reply;
  } else if (drop == "mid_body") {
    response.drop = FakeResponse::Drop::mid_body;
  } else if (drop != "none") {
    return std::unexpected("unknown drop: " + drop);
  }
  return response;
}

// The phone link's object storage: upload slots on this server and the bytes put into them.
void install_remote_files(nivora::fake::FakeBackend& backend) {
  struct Store {
    std::mutex mutex;
    int next = 0;
    std::map<std::string, std::string> files;
  };
  auto store = std::make_shared<Store>();
  backend.route("POST", "/remote/v1/files", [store, &backend](const nivora::fake::FakeRequest&) {
    std::lock_guard lock(store->mutex);
    const std::string id = "file-" + std::to_string(++store->next);
    return FakeResponse::json(200, Json{{"fileId", id}, {"uploadUrl", backend.url("/_local/remote/" + id)}});
  });
  backend.route("PUT", "/_local/remote/*", [store](const nivora::fake::FakeRequest& request) {
    std::lock_guard lock(store->mutex);
    store->files[request.path] = request.body;
    return FakeResponse::json(200, Json::object());
  });
  backend.route("GET", "/_local/remote/*", [store](const nivora::fake::FakeRequest& request) {
    std::lock_guard lock(store->mutex);
    const auto found = store->files.find(request.path);
    if (found == store->files.end()) return FakeResponse::error(404, "not_found", "Нет такого файла");
    FakeResponse response;
    response.body = found->second;
    response.content_type = "application/octet-stream";
    return response;
  });
}

int fail(const std::string& message) {
  std::fprintf(stderr, "nivora-fake-backend: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Json script = Json::object();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      script = Json::parse(in, nullptr, false);
      if (!in || script.is_discarded() || !script.is_object())
        return fail("cannot read the script " + std::string(argv[i]));
    } else {
      return fail("usage: nivora-fake-backend [--script FILE]");
    }
  }

  // Signals are taken by sigwait below, never by a handler racing the server threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::optional<nivora::fake::FakeBackend::Tls> tls;
    if (script.contains("tls")) {
      tls = nivora::fake::FakeBackend::Tls{script["tls"].at("certificate").get<std::string>(),
                                           script["tls"].at("key").get<std::string>()};
    }
    auto backend = nivora::fake::FakeBackend::start(tls);
    if (!backend) return fail(backend.error());

    nivora::fake::FakeAuth auth;
    auth.install(**backend);
    const Json auth_script = script.value("auth", Json::object());
    if (auth_script.contains("expires_in")) auth.set_expires_in(auth_script["expires_in"]);
    for (const auto& account : auth_script.value("accounts", Json::array())) {
      auth.add_account(account.at("email").get<std::string>(), account.at("password").get<std::string>());
    }
    if (auth_script.contains("me")) auth.set_me_extra(auth_script["me"]);
    // Model steps and search answer plain replies for a signed-in account; "routes" may script others.
    nivora::fake::install_model_gateway(**backend, auth);
    if (script.contains("model")) {
      auto model = nivora::fake::ScriptedModel::from_json(script["model"]);
      if (!model) return fail(model.error());
      nivora::fake::install_scripted_gateway(**backend, auth, std::move(*model));
    }

    for (const auto& entry : script.value("routes", Json::array())) {
      auto response = scripted_response(entry);
      if (!response) return fail(response.error());
      const std::string method = entry.at("method").get<std::string>();
      const std::string path = entry.at("path").get<std::string>();
      if (entry.value("once", false)) {
        (*backend)->script(method, path, *response);
      } else {
        (*backend)->route(method, path, [response = *response](const nivora::fake::FakeRequest&) { return response; });
      }
    }

    std::optional<nivora::fake::FakeBilling> billing;
    if (script.contains("billing")) {
      billing.emplace(script["billing"]);
      billing->install(**backend, auth);
    }

    install_remote_files(**backend);
    nivora::fake::FakeVault vault;
    vault.install(**backend, auth);
    for (const auto& seed : script.value("vault", Json::object()).value("seed", Json::array())) {
      vault.seed(seed.at("email").get<std::string>(), seed.at("section").get<std::string>(),
                 seed.value("records", Json::array()));
    }
    auto* server = backend->get();
    server->route("POST", "/__fake/script", [server](const nivora::fake::FakeRequest& request) {
      const Json entry = request.json();
      if (!entry.is_object() || !entry.value("method", Json()).is_string() ||
          !entry.value("path", Json()).is_string()) {
        return FakeResponse::error(400, "bad_request", "method and path are needed");
      }
      try {
        auto response = scripted_response(entry);
        if (!response) return FakeResponse::error(400, "bad_request", response.error());
        server->script(entry["method"].get<std::string>(), entry["path"].get<std::string>(), *response);
      } catch (const Json::exception& e) {
        return FakeResponse::error(400, "bad_request", e.what());
      }
      return FakeResponse::json(200, Json::object());
    });

    // A refresh the server decides (the old token retired, a new one issued) and then holds its answer
    // until released: the window in which an app that ends loses the rotated token.
    server->route("POST", "/__fake/hold-refresh", [&auth](const nivora::fake::FakeRequest&) {
      auth.hold_next_refresh(true);
      return FakeResponse::json(200, Json::object());
    });
    server->route("POST", "/__fake/release-refresh", [&auth](const nivora::fake::FakeRequest&) {
      auth.release_refresh();
      return FakeResponse::json(200, Json::object());
    });

    nivora::fake::FakeUpdateHost update_host;
    if (script.contains("update")) {
      const Json& update = script["update"];
      auto read_file = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      const auto package = read_file(update.at("package").get<std::string>());
      const auto signature = read_file(update.at("signature").get<std::string>());
      if (!package || !signature) return fail("cannot read the update package or its signature");
      update_host.install(**backend);
      update_host.publish(nivora::fake::UpdateRelease{update.at("version").get<std::string>(),
                                                      update.at("file_name").get<std::string>(), *package, *signature});
    }

    std::cout << "port " << (*backend)->port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    (*backend)->stop();
  } catch (const Json::exception& e) {
    return fail(std::string("bad script: ") + e.what());
  }
  return 0;
}
