/*
 * Turns the toolkit's callback-style dialog into a coroutine. The response signal completes a
 * completion object, and the coroutine awaiting its task then resumes with the path. The dialog
 * owns that object, so the coroutine keeps its dialog reference until the answer has arrived.
 */
#include "ui/kit/executable_chooser.h"

#include <gtk/gtk.h>

namespace tovira {

namespace {

using Choice = base::Completion<std::optional<std::string>>;

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path, such as a remote location; the result is then empty,
    // just like a cancel.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  choice->complete(std::move(path));
}

} // namespace

base::Task<std::optional<std::string>> chooseExecutableFile() {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* executables = gtk_file_filter_new();
  gtk_file_filter_set_name(executables, "Executables");
  gtk_file_filter_add_pattern(executables, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), executables);
  // The dialog holds the completion until it is released, so a response always finds it.
  auto* choice = new Choice();
  g_object_set_data_full(G_OBJECT(dialog), "tovira-choice", choice,
                         [](gpointer data) { delete static_cast<Choice*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), choice);
  base::Task<std::optional<std::string>> chosen = choice->task();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::string> path = co_await chosen;
  // Last, because releasing the dialog can delete the completion; the path is already held here.
  g_object_unref(dialog);
  co_return path;
}

} // namespace tovira
