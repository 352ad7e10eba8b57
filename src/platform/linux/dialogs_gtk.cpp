// File and folder choosers with GtkFileChooserNative, shown without a nested main loop.
#include "src/platform/dialogs_gtk.hpp"

#include <gtk/gtk.h>

#include <future>

#include "src/platform/shell.hpp"

namespace nivora::platform {

namespace {

using Answer = std::promise<std::optional<std::filesystem::path>>;

// Shown with gtk_native_dialog_show (not _run), so the UI thread goes on with its own loop; the
// "response" handler fulfils the worker's promise and drops the dialog.
void show_chooser(GtkFileChooserNative* dialog, std::shared_ptr<Answer> answer) {
  // A GLib handler receives only a raw pointer, so the shared_ptr is parked on the heap. The
  // destroy notify passed below deletes it when the signal connection goes away, so the handler
  // itself must not.
  auto* holder = new std::shared_ptr<Answer>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto& promise = **static_cast<std::shared_ptr<Answer>*>(data);
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Gives null when the selection has no local path; the caller then sees the same empty
          // answer as for a cancel.
          if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            chosen = std::filesystem::path(file);
            g_free(file);
          }
        }
        // Set for each response, accepted or not, because the worker stays blocked on the future
        // until a value arrives.
        promise.set_value(std::move(chosen));
        // Drops the reference that gtk_file_chooser_native_new returned. A native dialog is not a
        // widget, so no parent container owns it; this has to follow the last use of `native`.
        g_object_unref(native);
      }),
      holder, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }, GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

using FilesAnswer = std::promise<std::vector<std::filesystem::path>>;

// Counterpart of show_chooser for several files, with the same holder and dialog ownership. Here a
// cancel is an empty vector rather than nullopt.
void show_files_chooser(GtkFileChooserNative* dialog, std::shared_ptr<FilesAnswer> answer) {
  auto* holder = new std::shared_ptr<FilesAnswer>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto& promise = **static_cast<std::shared_ptr<FilesAnswer>*>(data);
        std::vector<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          for (GSList* item = files; item != nullptr; item = item->next) {
            chosen.emplace_back(static_cast<const char*>(item->data));
          }
          // The list nodes and the strings in them both belong to the caller; the paths collected
          // above are already copies.
          g_slist_free_full(files, g_free);
        }
        promise.set_value(std::move(chosen));
        g_object_unref(native);
      }),
      holder, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FilesAnswer>*>(data); },
      GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Each pick method posts the building of its dialog to the UI thread and blocks its own thread on
// a future that the "response" handler fulfils. None may be called on the UI thread: the loop that
// has to deliver the response would be the one that is blocked.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  std::optional<std::filesystem::path> pick_save_file(const SaveFileRequest& request) override {
    // The request is captured by value, so the posted closure does not depend on the lifetime of
    // the caller's reference.
    return run_on_ui([request](std::shared_ptr<Answer> answer) {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      // The dialog itself asks before accepting an existing name, so a returned path may name a
      // file the person agreed to replace.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.default_name.c_str());
      if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        for (const auto& pattern : request.filter->patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        // The chooser takes over the new filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
      show_chooser(dialog, std::move(answer));
    });
  }

  std::optional<std::filesystem::path> pick_folder(const FolderRequest& request) override {
    return run_on_ui([request](std::shared_ptr<Answer> answer) {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      if (request.start_folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start_folder->c_str());
      }
      show_chooser(dialog, std::move(answer));
    });
  }

  std::vector<std::filesystem::path> pick_open_files(const OpenFilesRequest& request) override {
    auto answer = std::make_shared<FilesAnswer>();
    auto result = answer->get_future();
    shell_.post_to_ui([request, answer]() mutable {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      if (request.start_folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start_folder->c_str());
      }
      show_files_chooser(dialog, std::move(answer));
    });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return {};  // the event loop ended before the dialog could answer
    }
  }

 private:
  // Common path of the two single-path pickers: `open` builds the dialog on the UI thread and
  // passes the promise on to show_chooser. pick_open_files repeats these steps because its promise
  // has another type.
  template <class Open>
  std::optional<std::filesystem::path> run_on_ui(Open open) {
    // A std::promise can only be moved; behind a shared_ptr the closure and the signal handler can
    // pass it along freely.
    auto answer = std::make_shared<Answer>();
    auto result = answer->get_future();
    // `mutable` allows the captured pointer to be moved out, which makes the closure good for one
    // run: a second would hand `open` an empty pointer.
    shell_.post_to_ui([open = std::move(open), answer]() mutable { open(std::move(answer)); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the event loop ended before the dialog could answer
    }
  }

  // Borrowed, not owned: the Shell has to outlive this object, even though callers hold it through
  // a shared_ptr.
  Shell& shell_;
};

}  // namespace

std::shared_ptr<Dialogs> create_gtk_dialogs(Shell& shell) {
  return std::make_shared<GtkDialogs>(shell);
}

}  // namespace nivora::platform
