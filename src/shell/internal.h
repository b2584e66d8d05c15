// What the window's files share: the one Shell record and the few calls
// between them. Internal to the shell module; GTK and WebKit only here and
// in the .cpp files.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"

namespace shell {

// The running window. Created once on the main thread and never destroyed:
// the process ends with _Exit once the loop is over and the program's
// close (app::App::close_for_exit) has ended what still ran. `window` is
// null once GTK has destroyed the window (its close). Every field is
// touched on the main thread only, except
// `generation`, which channel sinks read from any thread, and
// `blocking_due`, which the thread waiting on a blocking message sets.
struct Shell {
  GtkApplication* gtk_app = nullptr;
  std::unique_ptr<app::App> core;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool automation = false;
  bool started = false;
  // Counts the documents the view has shown; a channel belongs to the one
  // that created it and stops listening when another one takes its place.
  std::atomic<std::uint64_t> generation{0};
  // A blocking message (the failed database open's) from the moment a
  // thread asks for it until it is dismissed; `blocking_dialog` while it is
  // shown. A stop signal then answers it as its OK button does, and the
  // waiting thread ends the program as that answer makes it; `stopping`
  // keeps one asked for after the signal from being shown at all.
  std::atomic<bool> blocking_due{false};
  GtkWidget* blocking_dialog = nullptr;
  bool stopping = false;
};

// Runs `fn` on the main thread, after what was posted before it.
void post_to_main(std::function<void()> fn);

// The script message handler of the page's bridge.
void install_bridge(Shell& shell, WebKitUserContentManager* manager);
// Sends a named event to the page's listeners; `payload_json` is JSON text.
void emit_event(Shell& shell, std::string_view name, std::string_view payload_json);

// Saves the page's downloads (blobs of its own origin, in its view) into
// the user's download folder under a free name, and tells the page the
// outcome with the event "download": {"path": the file} once the file is
// complete on disk, or {"error": the reason} when it could not be written
// (nothing is left behind then). Every other download is cancelled.
void install_downloads(Shell& shell, WebKitWebContext* context);

// Dialogs, all on the main thread and transient for the window. `reply`
// gets the answer as JSON text.
void show_message(Shell& shell, const std::string& text, const std::string& title);
void ask_ok_cancel(Shell& shell, const std::string& text, const std::string& title,
                   std::function<void(bool)> reply);
void choose_files(Shell& shell, const std::string& options_json, std::function<void(std::string)> reply);
// Blocks the calling thread (not the main thread) until the user dismissed
// the message shown on the main thread, or a stop signal answered it.
void blocking_message(Shell& shell, const std::string& text, const std::string& title);
// A stop signal while a blocking message is due: answers it as its OK
// button does, or, not shown yet, keeps it from being shown.
void answer_blocking_message(Shell& shell);

}  // namespace shell
