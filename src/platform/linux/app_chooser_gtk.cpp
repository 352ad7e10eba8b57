// "Open with" through GTK's application chooser dialog, shown on the UI thread without a nested loop.
#include <gtk/gtk.h>

#include <future>

#include "src/platform/app_chooser.hpp"
#include "src/platform/shell.hpp"

namespace nivora::platform {
namespace {

using Outcome = std::expected<void, ChooserFailure>;

// Lives from the dialog's creation to its destruction; answers the worker exactly once.
struct Pending {
  // Shared with the waiting worker, which can wake and drop its own reference while set_value is
  // still running here.
  std::shared_ptr<std::promise<Outcome>> answer;
  GFile* file = nullptr;
  bool answered = false;

  void finish(Outcome outcome) {
    // The destructor calls this again after a normal answer, and a promise throws when set twice,
    // so only the first outcome counts.
    if (answered) return;
    answered = true;
    answer->set_value(std::move(outcome));
  }
  ~Pending() {
    // Covers a dialog destroyed without a response. The worker holds the promise too, so it would
    // get no broken-promise error and would wait forever.
    finish(std::unexpected(ChooserFailure{false, "окно выбора программы закрылось без ответа"}));
    if (file != nullptr) g_object_unref(file);
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (response != GTK_RESPONSE_OK) {
    pending->finish(std::unexpected(ChooserFailure{true, {}}));
  } else if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)); app == nullptr) {
    pending->finish(std::unexpected(ChooserFailure{true, {}}));
  } else {
    // A one-element list on the stack is enough: the launch call does not take ownership of it.
    GList files{pending->file, nullptr, nullptr};
    GError* error = nullptr;
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(dialog)));
    if (g_app_info_launch(app, &files, G_APP_LAUNCH_CONTEXT(context), &error)) {
      pending->finish({});
    } else {
      pending->finish(std::unexpected(ChooserFailure{false, error != nullptr ? error->message : "?"}));
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(context);
    g_object_unref(app);
  }
  // Destroying the dialog drops the signal handler and with it `pending`, so nothing may use
  // `pending` after this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show(const std::filesystem::path& path, std::shared_ptr<std::promise<Outcome>> answer) {
  auto* pending = new Pending();
  pending->answer = std::move(answer);
  pending->file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, pending->file);
  gtk_app_chooser_widget_set_show_all(
      GTK_APP_CHOOSER_WIDGET(gtk_app_chooser_dialog_get_widget(GTK_APP_CHOOSER_DIALOG(dialog))), TRUE);
  // The closure owns `pending`: its notify deletes it when the handler goes away with the dialog,
  // answered or not.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), pending,
      +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkAppChooser final : public AppChooser {
 public:
  explicit GtkAppChooser(Shell& shell) : shell_(shell) {}

  Outcome choose_and_open(const std::filesystem::path& file) override {
    auto relay = std::make_shared<std::promise<Outcome>>();
    auto result = relay->get_future();
    // The caller blocks on the future below, so it must not be the UI thread, which has to run
    // this task.
    shell_.post_to_ui([file, relay] { show(file, relay); });
    return result.get();
  }

 private:
  Shell& shell_;
};

}  // namespace

std::shared_ptr<AppChooser> create_gtk_app_chooser(Shell& shell) {
  return std::make_shared<GtkAppChooser>(shell);
}

}  // namespace nivora::platform
