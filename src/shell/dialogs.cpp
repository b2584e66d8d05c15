// The window's dialogs: the message dialog behind alert, the OK/Cancel
// dialog behind confirm, the file-open dialog, and the blocking message of a
// failed database open. The page's dialogs never block the main loop: each
// answers from its response signal. The blocking message runs a loop of its
// own inside the main one, which a quit of the application does not end: a
// stop signal answers it instead.
#include <future>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "shell/internal.h"

namespace shell {

namespace {

using json = nlohmann::json;

GtkWindow* parent(Shell& shell) { return shell.window ? GTK_WINDOW(shell.window) : nullptr; }

GtkWidget* message_dialog(Shell& shell, GtkMessageType type, GtkButtonsType buttons, const std::string& text,
                          const std::string& title) {
  // "%s": the text is the page's, never a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent(shell), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

void on_message_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

struct AskState {
  std::function<void(bool)> reply;
};

void on_ask_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<AskState> state(static_cast<AskState*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->reply(response == GTK_RESPONSE_OK);
}

struct OpenState {
  bool multiple = false;
  std::function<void(std::string)> reply;
};

void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenState> state(static_cast<OpenState*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (state->multiple) answer = std::move(paths);
    else if (!paths.empty()) answer = paths.front();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->reply(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool flag(const json& options, const char* key) {
  return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

std::string text_of(const json& options, const char* key) {
  return options.is_object() && options.contains(key) && options[key].is_string() ? options[key].get<std::string>()
                                                                                   : std::string();
}

}  // namespace

void show_message(Shell& shell, const std::string& text, const std::string& title) {
  GtkWidget* dialog = message_dialog(shell, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text, title);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
  gtk_widget_show(dialog);
}

void ask_ok_cancel(Shell& shell, const std::string& text, const std::string& title, std::function<void(bool)> reply) {
  GtkWidget* dialog = message_dialog(shell, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text, title);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), new AskState{std::move(reply)});
  gtk_widget_show(dialog);
}

// Options: directory, multiple (booleans), title, defaultPath, and filters
// [{name, extensions: ["pgn", ...]}]. The answer is the chosen path, the
// list of paths when `multiple`, or null when cancelled.
void choose_files(Shell& shell, const std::string& options_json, std::function<void(std::string)> reply) {
  const json options = base::read_json(options_json).value_or(nullptr);
  const bool directory = flag(options, "directory");
  const bool multiple = flag(options, "multiple");
  std::string title = text_of(options, "title");
  if (title.empty()) title = directory ? "Map kiezen" : "Bestand kiezen";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent(shell),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Annuleren",
      GTK_RESPONSE_CANCEL, "_Openen", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (const std::string start = text_of(options, "defaultPath"); !start.empty())
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const json& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const json& e : f["extensions"]) {
          if (!e.is_string()) continue;
          // Letter case does not count: GAME.PGN is a PGN file too.
          const std::string pattern = "*." + e.get<std::string>();
          std::string ci;
          for (char c : pattern) {
            if (g_ascii_isalpha(c)) {
              ci += '[';
              ci += g_ascii_tolower(c);
              ci += g_ascii_toupper(c);
              ci += ']';
            } else {
              ci += c;
            }
          }
          gtk_file_filter_add_pattern(filter, ci.c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  auto* state = new OpenState{multiple, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), state);
  gtk_widget_show(dialog);
}

void blocking_message(Shell& shell, const std::string& text, const std::string& title) {
  auto done = std::make_shared<std::promise<void>>();
  auto dismissed = done->get_future();
  shell.blocking_due = true;
  post_to_main([&shell, text, title, done] {
    if (!shell.stopping) {
      GtkWidget* dialog = message_dialog(shell, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, text, title);
      shell.blocking_dialog = dialog;
      gtk_dialog_run(GTK_DIALOG(dialog));
      shell.blocking_dialog = nullptr;
      gtk_widget_destroy(dialog);
    }
    done->set_value();
  });
  dismissed.wait();
  shell.blocking_due = false;
}

void answer_blocking_message(Shell& shell) {
  shell.stopping = true;
  if (shell.blocking_dialog) gtk_dialog_response(GTK_DIALOG(shell.blocking_dialog), GTK_RESPONSE_OK);
}

}  // namespace shell
