// The page's end of the bridge: the one script message handler that every
// call of window.__MAROLIN__ reaches, the per-call channels, and the events.
//
// The handler answers only a view that shows a document of the app origin:
// the bridge starts programs (an engine path) and touches files, so no
// other document may reach it, whatever got into the view. Answers,
// channel messages and events all go back to the page on the main thread,
// in the order they were posted.
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "shell/internal.h"
#include "shell/shell.h"

namespace shell {

namespace {

using json = nlohmann::json;

constexpr const char* kHandlerName = "marolin";
constexpr std::string_view kUnreadable = "onleesbaar bericht";

std::string dump(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// Runs `script` in the page's own world when the view still shows a
// document of the app origin.
void run_in_page(Shell& shell, const std::string& script) {
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (!uri || !is_app_uri(uri)) return;
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// A text as a JavaScript expression that yields the value of the JSON text.
std::string json_expression(std::string_view json_text) { return "JSON.parse(" + dump(json(json_text)) + ")"; }

// One per-call channel of the page.
class BridgeChannel : public app::ChannelSink {
 public:
  BridgeChannel(Shell& shell, long long id, std::uint64_t generation)
      : shell_(shell), id_(id), generation_(generation) {}

  bool send(std::string message) override {
    if (!listening()) return false;
    post_to_main([&shell = shell_, id = id_, generation = generation_, message = std::move(message)] {
      if (shell.generation.load() != generation) return;
      run_in_page(shell, "window.__MAROLIN_BRIDGE__&&window.__MAROLIN_BRIDGE__.deliver(" + std::to_string(id) +
                             "," + json_expression(message) + ")");
    });
    return true;
  }
  bool listening() const override { return shell_.generation.load() == generation_; }

 private:
  Shell& shell_;
  long long id_;
  std::uint64_t generation_;
};

// The pending answer of one call, owned by whoever answers it; freed on the
// main thread, where WebKit's objects live.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void answer(bool ok, const std::string& text) {
    if (ok) {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

// Answers from any thread: the answer itself goes out on the main thread.
app::Resolver resolver_for(std::shared_ptr<Reply> reply) {
  return app::Resolver([reply = std::move(reply)](bool ok, std::string text) mutable {
    post_to_main([reply = std::move(reply), ok, text = std::move(text)] { reply->answer(ok, text); });
  });
}

void invoke(Shell& shell, const std::string& name, std::string args_text, std::shared_ptr<Reply> reply) {
  std::shared_ptr<app::ChannelSink> channel;
  if (const auto ref = find_channel(args_text))
    channel = std::make_shared<BridgeChannel>(shell, ref->id, shell.generation.load());
  shell.core->handle(app::CommandCall{name, std::move(args_text), std::move(channel), resolver_for(std::move(reply))});
}

std::string option_text(const json& args, const char* key, const char* fallback) {
  const json* options = args.contains("options") && args["options"].is_object() ? &args["options"] : nullptr;
  if (options && options->contains(key) && (*options)[key].is_string()) return (*options)[key].get<std::string>();
  return fallback;
}

void shell_call(Shell& shell, const std::string& name, const std::string& args_text,
                const std::shared_ptr<Reply>& reply) {
  // Read from the message, which was read under the nesting limit.
  const json args = base::read_json(args_text).value_or(json());
  const std::string text = args.is_object() && args.contains("text") && args["text"].is_string()
                               ? args["text"].get<std::string>()
                               : std::string();
  if (name == "message") {
    show_message(shell, text, option_text(args, "title", "Brevant"));
    reply->answer(true, "null");
  } else if (name == "ask") {
    ask_ok_cancel(shell, text, option_text(args, "title", "Brevant"),
                  [reply](bool yes) { reply->answer(true, yes ? "true" : "false"); });
  } else if (name == "open") {
    choose_files(shell, args_text, [reply](std::string answer) { reply->answer(true, answer); });
  } else {
    reply->answer(false, "onbekende functie van het venster: " + name);
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));
  // Checked on every call: only the page itself may use the bridge.
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (!uri || !is_app_uri(uri) || !shell.core) {
    reply->answer(false, "niet toegestaan");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    if (raw) text = raw;
    g_free(raw);
  }
  auto message = read_bridge_message(text);
  if (!message) {
    reply->answer(false, message.error());
    return TRUE;
  }
  if (message->kind == BridgeMessage::Kind::invoke) invoke(shell, message->name, std::move(message->args), std::move(reply));
  else shell_call(shell, message->name, message->args, reply);
  return TRUE;
}

}  // namespace

base::Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  auto read = base::read_json(text);
  if (!read) {
    if (read.error().kind == base::JsonError::Kind::too_deep) return base::fail(std::move(read.error().text));
    return base::fail(std::string(kUnreadable));
  }
  const json& message = *read;
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
      !message.contains("name") || !message["name"].is_string())
    return base::fail(std::string(kUnreadable));
  BridgeMessage out;
  const std::string& kind = message["kind"].get_ref<const std::string&>();
  if (kind == "invoke") out.kind = BridgeMessage::Kind::invoke;
  else if (kind == "shell") out.kind = BridgeMessage::Kind::shell;
  else return base::fail(std::string(kUnreadable));
  out.name = message["name"].get<std::string>();
  out.args = message.contains("args") ? dump(message["args"]) : "null";
  return out;
}

void install_bridge(Shell& shell, WebKitUserContentManager* manager) {
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

void emit_event(Shell& shell, std::string_view name, std::string_view payload_json) {
  run_in_page(shell, "window.__MAROLIN_BRIDGE__&&window.__MAROLIN_BRIDGE__.emit(" + dump(json(name)) + "," +
                         json_expression(payload_json) + ")");
}

}  // namespace shell
