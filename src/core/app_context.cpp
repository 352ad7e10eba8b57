// Building the application context from the embedded configuration documents.
#include "src/core/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/text.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace nivora {

// Turns the three embedded JSON documents into one AppContext and separately answers whether a URL
// belongs to the app's own pages. generate_app_context parses the texts, hands the app document to
// parse_app_config, then builds the command table and, checked against that table, the grants; the
// first failure ends the build with its error text. The asset server comes last because it takes
// its policy from the finished configuration. profile_init_script and is_app_origin share no state
// with that build.
std::expected<AppConfig, std::string> parse_app_config(const Json& document) {
  AppConfig config;
  try {
    config.product_name = document.at("product_name").get<std::string>();
    config.version = document.at("version").get<std::string>();
    config.identifier = document.at("identifier").get<std::string>();
    config.app_scheme = document.at("app_scheme").get<std::string>();
    config.deep_link_schemes = document.at("deep_link_schemes").get<std::vector<std::string>>();
    // Keys read with at() are required and throw when absent; value() supplies its default only
    // for an absent key, so a present key of the wrong type still throws and fails the whole
    // parse.
    for (const auto& w : document.at("windows")) {
      WindowConfig window;
      window.label = w.at("label").get<std::string>();
      window.create_at_startup = w.value("create_at_startup", true);
      window.url = w.at("url").get<std::string>();
      window.title = w.value("title", config.product_name);
      window.width = w.value("width", 800);
      window.height = w.value("height", 600);
      window.min_width = w.value("min_width", 0);
      window.min_height = w.value("min_height", 0);
      window.center = w.value("center", true);
      window.visible = w.value("visible", true);
      window.decorations = w.value("decorations", true);
      window.resizable = w.value("resizable", true);
      window.focus = w.value("focus", true);
      window.drag_drop = w.value("drag_drop", true);
      window.zoom_hotkeys = w.value("zoom_hotkeys", true);
      config.windows.push_back(std::move(window));
    }
    for (const auto& [directive, sources] : document.at("csp").items()) {
      config.policy[directive] = sources.get<std::vector<std::string>>();
    }
    // The updater block is optional: without it the endpoints and the key stay empty. If it is
    // present but not an object, value() throws and the parse fails.
    if (auto updater = document.find("updater"); updater != document.end()) {
      config.updater.endpoints = updater->value("endpoints", std::vector<std::string>{});
      config.updater.pubkey = updater->value("pubkey", std::string());
    }
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("app configuration: ") + e.what());
  }
  return config;
}

std::expected<AppContext, std::string> generate_app_context(const EmbeddedBundle& bundle) {
  // With exceptions switched off, bad text yields a discarded value instead of a throw, so all
  // three must pass the check below before anything reads them.
  const Json app = Json::parse(bundle.app_config, nullptr, false);
  const Json commands = Json::parse(bundle.commands, nullptr, false);
  const Json capabilities = Json::parse(bundle.capabilities, nullptr, false);
  if (app.is_discarded() || commands.is_discarded() || capabilities.is_discarded()) {
    return std::unexpected("embedded configuration is not valid JSON");
  }
  auto config = parse_app_config(app);
  if (!config) return std::unexpected(config.error());
  auto table = CommandTable::from_json(commands);
  if (!table) return std::unexpected(table.error());
  auto grants = Capabilities::from_json(capabilities, *table);
  if (!grants) return std::unexpected(grants.error());

  // End-to-end runs of an update start the installed program as the version it was packaged as (a
  // test switch: the version decides which releases count as newer).
  if (auto e2e_version = tools::test_switch("NIVORA_E2E_VERSION"); e2e_version && !e2e_version->empty()) {
    // Must happen before the configuration is moved into the context; an empty switch value keeps
    // the packaged version.
    config->version = *e2e_version;
  }

  AppContext context;
  context.config = std::move(*config);
  context.commands = std::make_shared<const CommandTable>(std::move(*table));
  context.capabilities = std::make_shared<const Capabilities>(std::move(*grants));
  std::vector<std::string> digests(bundle.script_digests.begin(), bundle.script_digests.end());
  // The policy is read from context.config because config was moved from above. The server keeps
  // pointers to the elements of bundle.assets, so that array must outlive it, while the digests
  // are handed over as owned strings.
  context.assets = std::make_shared<const AssetServer>(
      bundle.assets, std::move(digests), context.config.policy, [](std::string_view missing, std::string_view next) {
        tools::trace_note_line("assets", std::string(missing) + " нет, пробую " + std::string(next));
      });
  return context;
}

std::string profile_init_script(std::string_view profile) {
  // dump() adds the quotes and escapes the text, so a profile of a"b becomes "a\"b" and cannot end
  // the literal early. It throws if the profile is not valid UTF-8.
  return "window.__NIVORA_PROFILE__ = " + Json(std::string(profile)).dump() + ";";
}

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

// A small parser for absolute hierarchical URLs: scheme "://" [userinfo@] host [":" port] [path…].
std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = base::ascii_lower(url.substr(0, colon));
  for (char c : parts.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  // The authority stops at the first of these characters; when there is none, end is npos and
  // substr takes the whole rest.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in app URLs
  std::string_view host = authority;
  // The last colon splits off the port: "localhost:80" gives host "localhost" and port "80". An
  // authority with a ']' holds an IPv6 literal, whose own colons are no port separators, so it is
  // kept whole as the host.
  if (const auto p = authority.rfind(':');
      p != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, p);
    std::string port(authority.substr(p + 1));
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    parts.port = port;
  }
  if (host.empty()) return std::nullopt;
  parts.host = base::ascii_lower(host);
  return parts;
}

}  // namespace

bool is_app_origin(std::string_view url, std::string_view app_scheme) {
  auto parts = split_url(url);
  if (!parts) return false;
  // split_url has already lowercased its parts, so the configured scheme is lowercased to match.
  // The host must be equal as a whole, so "sub.localhost" fails.
  return parts->scheme == base::ascii_lower(app_scheme) && parts->host == "localhost";
}

}  // namespace nivora
