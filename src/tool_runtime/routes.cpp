// The router's connection points: each route is connected by putting its handler in place of nullptr.
#include "src/tool_runtime/routes.hpp"

#include "src/programs/tools.hpp"
#include "src/shell_open/tools.hpp"
#include "src/mail_tools/mail_tools.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/ui_automation.hpp"
#include "src/web_search/web_search.hpp"

namespace nivora {

namespace {

using namespace route;

// Table A: the application's tools by exact name.
constexpr NamedRoute kApplication[] = {
    {"open_url", Value{&shell_open::open_url_route}},
    {"open_file", Value{&shell_open::open_file_route}},
    {"open_folder", Value{&shell_open::open_file_route}},  // the same handler as open_file
    {"print_file", Value{&shell_open::print_file_route}},
    {"web_search", Value{[](const ToolCall& call) -> Handled<Json> {
       // The task and call ids are passed on as optionals, so the search must accept a call that
       // has neither.
       return web_search::web_search_tool(call.app, call.request.args, call.token, call.request.task_id,
                                          call.request.call_id);
     }}},
    {"video_setup", Value{nullptr}},
    {"video_status", Value{nullptr}},
    {"video_render", VideoRender{nullptr}},
    {"video_project", Value{nullptr}},
    {"video_preview", VideoPreview{nullptr}},
    {"look_at_image", Images{nullptr}},
    {"look_at_screen", Images{nullptr}},
    {"clipboard_read", Value{&programs::clipboard_read_route}},
    {"installed_apps", PlainValue{&programs::installed_apps_route}},
    {"connect_browser", Value{nullptr}},  // answers "Мост браузера недоступен" without a managed BridgeState
    {"clipboard_write", Value{&programs::clipboard_write_route}},
    {"default_app_for", Value{&shell_open::default_app_for_route}},
    {"get_running_apps", PlainValue{&programs::get_running_apps_route}},
    {"open_application", Value{&programs::open_application_route}},
};

// Table B: live Word, conversion and the installer.
constexpr NamedRoute kOffice[] = {
    {"word_read", File{nullptr}},      {"word_edit", File{nullptr}},    {"word_save", File{nullptr}},
    {"word_print", File{nullptr}},     {"word_compare", File{nullptr}}, {"word_open_docs", File{nullptr}},
    {"convert_file", Paths{nullptr}},  {"install_program", Value{&programs::install_program_route}},
    {"convert_document", Document{nullptr}},
};

// The application and office tables match a tool by its exact name. A family instead pairs a label
// with a test on the name, so a single handler serves all the names that the test accepts. That is
// why the family handlers below pass call.request.name on: the code they call needs it to tell the
// tools apart.
const CoreRoutes kRoutes{
    .browser = Browser{nullptr},
    .read_pdf_ocr = Images{nullptr},
    .application = kApplication,
    .excel = FamilyRoute{"excel", nullptr, File{nullptr}},
    .office = kOffice,
    .mail = FamilyRoute{"email", [](std::string_view name) { return mail_tools::is_mail_tool(name); },
                        File{[](const ToolCall& call) -> Handled<ValueWithFile> {
                          // Mail works on the connection services taken from the app rather than
                          // on the app itself, and gets the call's token so that a stop can reach
                          // it.
                          auto result = mail_tools::mail_tool_dispatch(connections::connection_services(call.app),
                                                                       call.request.name, call.request.args, call.token);
                          // The error must be handled before result is read, since the lines below
                          // dereference it.
                          if (!result) return std::unexpected(std::move(result.error()));
                          std::optional<ProducedFile> file;
                          // Rebuilds the mail tool's file record as the router's ProducedFile. A
                          // mail tool that produced no file leaves the optional empty, and the
                          // reply then carries the value alone.
                          if (result->file) file = ProducedFile{result->file->path, result->file->kind};
                          return ValueWithFile{std::move(result->value), std::move(file)};
                        }}},
    .ui_automation = FamilyRoute{"ui", computer::is_ui_automation_tool_name,
                                 Value{[](const ToolCall& call) -> Handled<Json> {
                                   // Returned as it comes, because the result already has the form
                                   // a Value route hands back, with no file or picture to attach.
                                   return computer::run_ui_tool(call.app, call.request.name, call.request.args,
                                                                call.token);
                                 }}},
    .computer = FamilyRoute{"computer", computer::is_computer_tool,
                            Screenshot{[](const ToolCall& call) -> Handled<ValueWithScreenshot> {
                              auto outcome = computer::run_computer_tool(call.app, call.request.name,
                                                                         call.request.args, call.token);
                              // Checked first because the next line moves the reply and the image
                              // path out of the outcome, which a failed call does not hold.
                              if (!outcome) return std::unexpected(std::move(outcome.error()));
                              // The picture travels as a path beside the reply, not inside its
                              // JSON.
                              return ValueWithScreenshot{std::move(outcome->reply), std::move(outcome->image_path)};
                            }}},
};

}  // namespace

// The reference stays valid until the program ends. The table is a namespace-scope object of this
// file, so static initializers in other files must not call this: their order relative to the
// table's construction is not fixed.
const CoreRoutes& core_routes() { return kRoutes; }

}  // namespace nivora
