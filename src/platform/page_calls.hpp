// What a page's call carries between the shell and the command layer: its JSON, where the page came
// from and the one reply it gets. Kept here, under the core, so the shell's interface sees them without
// reaching up into it.
#pragma once

#include <expected>
#include <functional>

#include <nlohmann/json.hpp>

namespace nivora {

using Json = nlohmann::json;

// Where the calling page was loaded from, as the shell saw it: the app's own pages or anything else.
enum class PageOrigin { app, foreign };

// Success: the body's JSON result (null for none). Failure: a string, or a backend error record.
using CommandReply = std::expected<Json, Json>;
using ReplySink = std::function<void(CommandReply)>;

}  // namespace nivora
