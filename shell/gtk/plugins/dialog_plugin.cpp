// Native dialogs: a message box and file choosers, modal to the calling
// window and answered when the user closes them, without holding the loop.
#include <vector>

#include "shell/gtk/internal/native.hpp"
#include "shell/gtk/plugins/standard.hpp"

namespace kestrun::shell {

namespace {

// A value of another type counts as missing, so 5 gives the fallback; an empty string that is
// present is returned as it is.
std::string text_arg(const nlohmann::json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Needs a JSON true: the string "true" and the number 1 both read as false.
bool bool_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Null when the calling window is no longer found; the dialog then opens without a parent.
GtkWindow* parent_of(App& app, const Call& call) {
  auto w = app.get_window(call.window_label);
  return w ? w->gtk_window() : nullptr;
}

// Closing the box without a button gives GTK's delete-event response, which resolves to false just
// as No and Cancel do. The handler owns the resolver copy that show_message() allocated.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* resolver = static_cast<Resolver*>(data);
  resolver->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  delete resolver;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Builds the box and returns while it is still open; the call is answered from
// on_message_response(). args and message point into call, so call is not moved from here.
void show_message(App& app, Call&& call) {
  const auto& args = plugin_args(call);
  auto message = args.find("message");
  if (message == args.end() || !message->is_string()) {
    call.resolver.reject(
        "invalid args `message` for command `message`: command message missing required key "
        "message");
    return;
  }
  std::string kind = text_arg(args, "kind", "info");
  // An unknown kind, such as "question", shows as an info box.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  std::string buttons = text_arg(args, "buttons", "ok");
  // The text is passed as an argument to "%s", so a message like "100% done" is shown literally
  // and not read as a format. The box starts without buttons because their labels come from the
  // arguments below.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(app, call), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                             message->get<std::string>().c_str());
  std::string title = text_arg(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // An underscore in a label marks the next letter as its keyboard mnemonic, in the page's own
  // labels too.
  if (buttons == "yesNo") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "cancelLabel", "_No").c_str(),
                          GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", "_Yes").c_str(),
                          GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    // Any value other than "yesNo" and "okCancel" ends up with the single OK button.
    if (buttons == "okCancel")
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "cancelLabel", "_Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", "_OK").c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // The resolver is copied to the heap because call ends before the user answers.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new Resolver(call.resolver));
  gtk_widget_show(dialog);
}

// The folder the last chooser ended in (main thread only): the next chooser
// without a start of its own opens there, else in the home folder, never on
// an empty list of recent files.
std::string& last_folder() {
  static std::string folder;
  return folder;
}

// What the response handler still needs once show_chooser() has returned; the handler deletes it.
struct ChooserJob {
  Resolver resolver;
  bool multiple = false;
};

// Resolves with null on cancel. On acceptance the shape follows the request, not the number of
// files: picking /a/b.txt gives ["/a/b.txt"] with multiple set and "/a/b.txt" without it.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  nlohmann::json out;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json list = nlohmann::json::array();
    for (GSList* f = files; f; f = f->next) {
      // The JSON string is a copy, so GTK's string can be freed at once; the list nodes are freed
      // after the loop.
      list.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // A folder chooser accepted with nothing selected means the folder shown.
    if (list.empty() && gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      if (char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
        list.push_back(folder);
        g_free(folder);
      }
    }
    // Remembered on acceptance alone: a cancelled chooser leaves the earlier folder in place.
    if (char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
      last_folder() = folder;
      g_free(folder);
    }
    // For a folder chooser the chosen folder replaces the one it was shown in, so after picking
    // /home/u/proj the next chooser opens inside proj. With several chosen, the last one counts.
    // This reads list, so it must come before the move below.
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER &&
        !list.empty()) {
      last_folder() = list.back().get<std::string>();
    }
    if (job->multiple)
      out = std::move(list);
    else if (!list.empty())
      out = list.front();
  }
  job->resolver.resolve(out);
  delete job;
  // Drops the reference that gtk_file_chooser_native_new() gave to show_chooser().
  g_object_unref(dialog);
}

// Malformed parts are skipped rather than rejected: a filter that is not an object, or an
// extension that is not a string. The extension "png" becomes the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const nlohmann::json& args) {
  auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
      for (const auto& e : *exts)
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to unref
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Where a chooser opens when the page names no place: the last folder
// chosen while it still exists, else the home folder.
std::string start_folder() {
  // Tested on each use, since the folder may have been deleted or unmounted after it was
  // remembered.
  const std::string& last = last_folder();
  if (!last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR)) return last;
  const char* home = g_get_home_dir();
  // With an empty result the callers set no folder and leave the choice to GTK.
  return home ? home : "";
}

// Serves both "open" and "save". The dialog and its job outlive this function, and
// on_chooser_response() releases both.
void show_chooser(App& app, Call&& call, bool save) {
  const auto& args = plugin_args(call);
  // Saving takes precedence: with save set, "directory" and "multiple" are ignored.
  bool directory = !save && bool_arg(args, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(args, "title");
  // The buttons in the interface's language, as the page's own chooser has
  // them (GTK's defaults follow the process locale, English under LANG=C).
  const char* accept = save ? "_Salvar" : directory ? "_Selecionar" : "_Abrir";
  // A null title lets GTK supply its default one.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent_of(app, call), action, accept, "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  bool multiple = !save && bool_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string start = text_arg(args, "defaultPath");
  if (start.empty()) start = start_folder();
  if (!start.empty()) {
    // An existing folder is opened as it is. When saving, /home/u/report.pdf opens /home/u with
    // report.pdf in the name field, whether or not that file exists. When opening, the path is
    // handed over as the file to select.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (save) {
      char* dir = g_path_get_dirname(start.c_str());
      char* base = g_path_get_basename(start.c_str());
      // A bare "report.pdf" has the directory part ".", which says nothing about where to save, so
      // just the name is filled in.
      if (g_path_is_absolute(start.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  // The filters match file names, so a folder chooser goes without them.
  if (!directory) add_filters(chooser, args);
  auto* job = new ChooserJob{call.resolver, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A page's file input (the composer's image button) opens this chooser
// instead of the engine's own, which is titled in English, opens on the
// recent files and, filtered to images there, floods the log with
// Gtk-CRITICAL lines about its missing list.
struct PageChooserJob {
  // A reference of our own, taken in on_run_file_chooser() and dropped by the response handler, so
  // the request outlives the signal that brought it.
  WebKitFileChooserRequest* request;
};

// Both branches must answer the request, or the page's file input would stay pending. Acceptance
// with no file counts as a cancel.
void on_page_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<PageChooserJob*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GSList* files =
      response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(chooser) : nullptr;
  if (files) {
    // names borrows its strings from files and ends in a null as WebKit expects, so the list is
    // freed after the selection has been passed on.
    std::vector<const char*> names;
    for (GSList* f = files; f; f = f->next) names.push_back(static_cast<const char*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(job->request, names.data());
    if (char* folder = gtk_file_chooser_get_current_folder(chooser)) {
      last_folder() = folder;
      g_free(folder);
    }
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(job->request);
  }
  g_object_unref(job->request);
  delete job;
  g_object_unref(dialog);
}

// True when the input accepts images only.
bool images_only(WebKitFileChooserRequest* request) {
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  // No types means the input takes any file, so this is not an image chooser.
  if (!types || !*types) return false;
  for (; *types; ++types) {
    // One other type is enough: image/png with application/pdf gives false.
    if (!g_str_has_prefix(*types, "image/")) return false;
  }
  return true;
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  // For a view outside any window GTK returns the topmost widget it finds, possibly the view
  // itself, hence the GTK_IS_WINDOW test before it is used as parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool images = images_only(request);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(images ? "Anexar imagem" : "Escolher arquivos",
                                  GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir", "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser,
                                       webkit_file_chooser_request_get_select_multiple(request));
  // Without declared types no filter is added, and the chooser shows all files.
  if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
      types && *types) {
    GtkFileFilter* accepted = gtk_file_filter_new();
    gtk_file_filter_set_name(accepted, images ? "Imagens" : "Arquivos aceitos");
    for (; *types; ++types) gtk_file_filter_add_mime_type(accepted, *types);
    gtk_file_chooser_add_filter(chooser, accepted);
  }
  const std::string start = start_folder();
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
  auto* job = new PageChooserJob{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  g_signal_connect(dialog, "response", G_CALLBACK(on_page_chooser_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // TRUE tells WebKit that the request is being handled, which keeps its own chooser closed; the
  // answer follows from the response handler.
  return TRUE;
}

// Joins two routes to the choosers: commands sent by a page, and file inputs caught on the
// webview's signal. They share the remembered folder.
class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  void on_webview_ready(Window& window) override {
    g_signal_connect(window.webview(), "run-file-chooser", G_CALLBACK(on_run_file_chooser),
                     nullptr);
  }
  // The return value says whether the command is known, not how it went: a rejected message call
  // still returns true, and results travel through the resolver.
  bool handle_command(App& app, std::string_view command, Call&& call) override {
    if (command == "message")
      show_message(app, std::move(call));
    else if (command == "open")
      show_chooser(app, std::move(call), false);
    else if (command == "save")
      show_chooser(app, std::move(call), true);
    else
      return false;
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() {
  return std::make_shared<DialogPlugin>();
}

}  // namespace kestrun::shell
