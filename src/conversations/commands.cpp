// The conversation commands as thin bodies over the stores and helpers of this folder.
#include "src/conversations/commands.hpp"

#include <cstdlib>

#include "src/conversations/attachments.hpp"
#include "src/conversations/chat_store.hpp"
#include "src/conversations/demo_script.hpp"
#include "src/conversations/session_logs.hpp"
#include "src/core/app.hpp"
#include "src/core_services/files.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

// For commands whose success has nothing of its own to report: a failed result becomes a command
// error, anything else answers with the given value. The result's own value is never read, so
// commands that return data unwrap it themselves.
template <class T>
CommandReply reply_or_error(const std::expected<T, std::string>& result, Json value) {
  if (!result) return command_error(result.error());
  return value;
}

}  // namespace

// Makes one chat store and one session log object and binds them, with the stateless helpers, to
// command names. The bodies hold shared pointers, so both objects outlive this call for as long as
// a body is registered. The five chat_store commands must share a single store: its locks, its
// cached heads and its memory of how the last load went belong to the instance, and the index
// write depends on that memory. The app is captured by reference and must outlive the bodies.
void register_conversations(App& app) {
  auto& commands = app.commands();
  // The heads file is written on a blocking thread, after the reply that changed it.
  ChatStore::Options store_options{
      .background = [&app](std::function<void()> work) { app.runtime().spawn_blocking(std::move(work)); },
      .read_file = {}};
  // The folder goes in as a function, so it is not looked up during registration.
  auto store = std::make_shared<ChatStore>([] { return tools::data_subdir("chats"); }, std::move(store_options));
  auto sessions = std::make_shared<SessionLogs>([] { return tools::data_subdir("sessions"); });

  commands.set_body("chat_store_write", [store](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto written = store->write_chat(args.string("chatId"), args.string("content"));
    return reply_or_error(written, nullptr);
  });
  // A chat missing from ids may have its file set aside as a stray, so the page must send its
  // whole order and not just the changes.
  commands.set_body("chat_store_index", [store](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto tidied = store->write_index(args.string_list("ids"));
    if (!tidied) return command_error(tidied.error());
    return *tidied;
  });
  commands.set_body("chat_store_load", [store](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto loaded = store->load();
    if (!loaded) return command_error(loaded.error());
    // Three outcomes stay apart: a failure is an error, no loadable chat is null, and otherwise
    // the chat texts go out as an array.
    if (!*loaded) return nullptr;
    return Json(**loaded);
  });
  commands.set_body("chat_store_heads", [store](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto heads = store->heads();
    if (!heads) return command_error(heads.error());
    // The store already built the JSON text of the array. Wrapping it in Json would send it as one
    // quoted string instead of a list.
    return raw_json(*heads);
  });
  commands.set_body("chat_store_read", [store](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // Chats without a readable file are left out, so the reply can be shorter than ids: for a, b,
    // c with b unreadable, the second text is c's. Match texts to chats by content, not by
    // position.
    auto texts = store->read(args.string_list("ids"));
    if (!texts) return command_error(texts.error());
    return Json(std::move(*texts));
  });

  commands.set_body("session_load", [sessions](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto log = sessions->load(args.string("chatId"));
    if (!log) return command_error(log.error());
    // The outer check is for failure, this one for a log that isn't there, which the page gets as
    // null.
    if (!*log) return nullptr;
    return Json(**log);
  });
  commands.set_body("session_append", [sessions](const CommandArgs& args, const CommandContext&) -> CommandReply {
    return reply_or_error(sessions->append(args.string("chatId"), args.string("lines")), nullptr);
  });
  commands.set_body("session_write", [sessions](const CommandArgs& args, const CommandContext&) -> CommandReply {
    return reply_or_error(sessions->write(args.string("chatId"), args.string("content")), nullptr);
  });
  commands.set_body("session_delete", [sessions](const CommandArgs& args, const CommandContext&) -> CommandReply {
    return reply_or_error(sessions->remove(args.string("chatId")), nullptr);
  });
  commands.set_body("session_prune", [sessions](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // The list names the logs to keep, not the ones to delete.
    auto deleted = sessions->prune(args.string_list("keep"));
    if (!deleted) return command_error(deleted.error());
    return *deleted;
  });
  commands.set_body("save_task_log", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // Unlike the stores, this body holds no state and looks its folder up at each call.
    auto path = write_task_log(tools::data_subdir("logs"), args.json("task"));
    if (!path) return command_error(path.error());
    return tools::path_text(*path);
  });

  commands.set_body("describe_attachments", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    Json out = Json::array();
    // No path is skipped and repeats are described again, so the nth answer belongs to the nth
    // path.
    for (const auto& path : args.string_list("paths")) out.push_back(page_json(attachment_json(describe_file(path))));
    return out;
  });
  commands.set_body("save_pasted_attachment", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto saved = save_pasted_file(tools::data_subdir("attachments"), args.string("name"), args.string("data"));
    if (!saved) return command_error(saved.error());
    return page_json(attachment_json(*saved));
  });
  commands.set_body("attachment_preview", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto preview = attachment_preview_data(args.string("path"));
    // A file without a preview is an ordinary answer, null, and not a command error.
    if (!preview) return nullptr;
    return *preview;
  });
  commands.set_body("clipboard_file_paths", [&app](const CommandArgs&, const CommandContext&) -> CommandReply {
    // Services are fetched at each call. Without a clipboard service the page gets an empty list,
    // the same as when no files are found.
    auto clipboard = app.services().clipboard_files;
    if (!clipboard) return Json::array();
    return Json(clipboard->file_paths());
  });
  commands.set_body("select_attachment_files", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto dialogs = app.services().dialogs;
    if (!dialogs) return Json::array();
    Json paths = Json::array();
    for (const auto& path : core_services::pick_attachment_files(*dialogs, args.optional_string("defaultPath"))) {
      paths.push_back(path.string());
    }
    return paths;
  });
  commands.set_body(
      "select_attachment_directory", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
        auto dialogs = app.services().dialogs;
        // Null stands both for no dialog service and for no folder picked, so the page can't tell
        // the two apart.
        if (!dialogs) return nullptr;
        auto folder = core_services::pick_attachment_folder(*dialogs, args.optional_string("defaultPath"));
        if (!folder) return nullptr;
        return folder->string();
      });
  commands.set_body("demo_script_read", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    // getenv gives a null pointer when the variable is unset, which read_demo_script takes as no
    // script; the page then gets null.
    auto script = read_demo_script(std::getenv("NIVORA_DEMO_SCRIPT_PATH"));
    if (!script) return command_error(script.error());
    if (!*script) return nullptr;
    // The inner pair starts with a string, so the JSON library builds an object: items a and b go
    // out as {"items": ["a", "b"]}.
    return Json{{"items", **script}};
  });
}

}  // namespace nivora::conversations
