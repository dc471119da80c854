#include "app/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <exception>

#include "app/apps.hpp"
#include "app/autostart.hpp"
#include "app/instance.hpp"
#include "app/operations.hpp"
#include "app/texts.hpp"
#include "base/json.hpp"
#include "bypass/bypass.hpp"
#include "commands/commands.hpp"
#include "updater/updater.hpp"

namespace halvane::app {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

// One pending answer to the page, as the JSON text {id, ok, value} or
// {id, ok, error} that the page's half parses. Answered at most once; dropped
// on the GTK thread.
class Reply {
 public:
  // Takes its own references, because the message handler returns long before an answer computed
  // on the runtime is ready. The destructor gives them back, so the last shared owner has to let
  // go on the GTK thread.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t id)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), id_(id) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void value(json v) { send({{"id", id_}, {"ok", true}, {"value", std::move(v)}}); }
  // Needed besides the json overload: a plain nullptr converts more readily to const char* and
  // would pick the deleted overload.
  void value(std::nullptr_t) { value(json(nullptr)); }
  void value(const char*) = delete;  // a text would go as a JSON string, "null" too
  void error(const std::string& text) { send({{"id", id_}, {"ok", false}, {"error", text}}); }
  // A failed result becomes an envelope with ok false, and the page then rejects the promise with
  // the error text.
  void answer(result<json> r) {
    if (r)
      value(std::move(*r));
    else
      error(r.error_text());
  }

 private:
  void send(const json& envelope) {
    // The first answer wins and later ones are ignored. A plain bool is enough because answers are
    // given on the GTK thread alone.
    if (answered_) return;
    answered_ = true;
    // Texts from the system may hold bytes that are not UTF-8: U+FFFD, not an exception.
    const std::string message = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    // The JSON text escapes control characters, so a zero byte inside a string cannot cut the C
    // string short.
    gobject_ptr<JSCValue> text(jsc_value_new_string(context_, message.c_str()));
    webkit_script_message_reply_return_value(reply_, text.get());
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::uint64_t id_;
  bool answered_ = false;
};

void Bridge::autostart(const Call& call, std::shared_ptr<Reply> reply) {
  const auto& id = app_.context().identity;
  const auto entry = autostart_entry_path(id.identifier);
  if (!entry) return reply->error("cannot start at login: neither XDG_CONFIG_HOME nor HOME names a folder");
  if (call.cmd == "autostart_get") return reply->value({{"enabled", autostart_enabled(*entry)}});

  const auto enabled = call.args.find("enabled");
  if (enabled == call.args.end() || !enabled->is_boolean())
    return reply->error("invalid args `enabled` for command `autostart_set`: expected a boolean");
  if (!enabled->get<bool>()) {
    auto removed = remove_autostart_entry(*entry);
    return removed ? reply->value(nullptr) : reply->error(removed.error_text());
  }
  // The program as started, not /proc/self/exe: after an update that names
  // the old tree in its staging folder, deleted.
  const auto& program = app_.context().program;
  if (program.empty()) return reply->error("cannot start at login: cannot find the program");
  auto text = autostart_entry({id.name, id.description, id.package}, launcher_for(program));
  if (!text) return reply->error(text.error_text());
  auto written = write_autostart_entry(*entry, *text);
  return written ? reply->value(nullptr) : reply->error(written.error_text());
}

namespace {

// The one way a result computed on the runtime reaches the page.
void answer_on_gtk_thread(std::shared_ptr<Reply> reply, result<json> r) {
  // The reply is moved, not copied, so no reference stays behind in the coroutine to be dropped on
  // a runtime thread. The closure is mutable so that it can move the result out.
  on_gtk_thread([reply = std::move(reply), r = std::move(r)]() mutable { reply->answer(std::move(r)); });
}

// The signal detail in the constructor and messageHandlers.halvane in the world script repeat this
// name and must change with it.
constexpr const char* handler_name = "halvane";
// The handler exists only in this script world, and the only script in it is
// the bridge's, injected into the app's top frame: page scripts of every frame
// run in the page's world, where window.webkit.messageHandlers.halvane is absent.
constexpr const char* world_name = "halvane-bridge";

// The bridge's world half: it alone can post to the handler. Calls and replies
// cross between the worlds as JSON texts in the detail of DOM events on the
// document, which both worlds share; this half passes them on as they are.
constexpr const char* world_script = R"js((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvane;
  if (!handler) return;
  document.addEventListener('halvane:call', (event) => {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(event.detail).then(
      (reply) => document.dispatchEvent(new CustomEvent('halvane:reply', { detail: reply })),
      () => {});
  });
})();)js";

// The page's half: window.__HALVANE__, fixed before any page script runs.
// It holds no secret: whatever runs in the page may call invoke anyway.
constexpr const char* page_script = R"js((() => {
  'use strict';
  if ('__HALVANE__' in window) return;
  const pending = new Map();
  let next = 1;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const plain = (v) =>
    v !== null && typeof v === 'object' &&
    (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);
  document.addEventListener('halvane:reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });
  function invoke(command, args = {}, onEvent) {
    if (typeof command !== 'string') return Promise.reject('command must be a string');
    if (!plain(args)) return Promise.reject(`invalid args for command \`${command}\`: not a JSON object`);
    const id = next++;
    let call;
    try {
      call = JSON.stringify({ id, cmd: command, args });
    } catch (e) {
      return Promise.reject(`invalid args for command \`${command}\`: ${text(e)}`);
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, onEvent: typeof onEvent === 'function' ? onEvent : null });
      document.dispatchEvent(new CustomEvent('halvane:call', { detail: call }));
    });
  }
  function event(id, payload) {
    const call = pending.get(id);
    if (call && call.onEvent) call.onEvent(payload);
  }
  Object.defineProperty(window, '__HALVANE__', {
    value: Object.freeze({ invoke, __event: event }),
    enumerable: false, configurable: false, writable: false,
  });
})();)js";

// `command` is an entry of the static command table, so the reference outlives the task.
asio::awaitable<void> run_engine(const commands::Command& command, bypass::Bypass& bypass, commands::ExitHook exit,
                                 Call call, std::shared_ptr<Reply> reply, commands::EventSink events) {
  result<json> r = fail("");
  try {
    r = co_await commands::run(command, bypass, exit, std::move(call.args), std::move(events));
  } catch (const std::exception& e) {
    r = fail(call.cmd + ": " + e.what());
  }
  answer_on_gtk_thread(std::move(reply), std::move(r));
}

}  // namespace

Bridge::Bridge(BridgeHost& host, std::string label, WebKitUserContentManager* content)
    : app_(host), label_(std::move(label)), content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))) {
  // Both halves go only into the top frame of the app's own pages. Patterns
  // carry no port; the origin check on every message does.
  std::string pattern = app_.context().app_origin;
  if (auto colon = pattern.rfind(':'); colon > pattern.find("://") + 2) pattern.resize(colon);
  pattern += "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* in_world =
      webkit_user_script_new_for_world(world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, allow, nullptr);
  WebKitUserScript* in_page = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  // The content manager keeps its own references to the scripts, so the ones held here are
  // released right after.
  webkit_user_content_manager_add_script(content_.get(), in_world);
  webkit_user_content_manager_add_script(content_.get(), in_page);
  webkit_user_script_unref(in_world);
  webkit_user_script_unref(in_page);

  // App makes the bridge before the view, so no page can post between the registration and the
  // signal connection.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler_name, world_name);
  handler_ =
      g_signal_connect(content_.get(), "script-message-with-reply-received::halvane", G_CALLBACK(on_message), this);
}

// The signal carries a bare `this`, and the content manager can outlive the bridge because the
// view uses it too. Disconnecting keeps a late message from reaching a destroyed object.
Bridge::~Bridge() {
  g_signal_handler_disconnect(content_.get(), handler_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_.get(), handler_name, world_name);
}

// Asked for each message, since the view may have moved to another page since the last one. No
// listed view or no URI yet counts as not showing the app.
bool Bridge::showing_app() const {
  WebKitWebView* view = app_.web_view(label_);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && on_app_origin(uri, app_.context().app_origin);
}

// Returns TRUE on each path, also for messages it ignores, which tells WebKit the message was
// dealt with here.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* script_reply,
                            gpointer self) {
  auto& bridge = *static_cast<Bridge*>(self);
  if (!jsc_value_is_string(value)) return TRUE;  // not from our script: no answer
  gchar_ptr text(jsc_value_to_string(value));
  auto call = parse_call(text.get());
  if (!call || !bridge.showing_app()) return TRUE;
  // Shared, because the reply passes through coroutines and copyable callbacks that finish after
  // this function has returned.
  auto reply = std::make_shared<Reply>(script_reply, jsc_value_get_context(value), call->id);
  bridge.handle(std::move(*call), std::move(reply));
  return TRUE;
}

void Bridge::handle(Call call, std::shared_ptr<Reply> reply) {
  if (const commands::Command* command = commands::find(call.cmd))
    return engine(*command, std::move(call), std::move(reply));
  const Operation operation = shell_operation_of(call.cmd);
  switch (operation) {
    case Operation::app_info: {
      const auto& id = app_.context().identity;
      return reply->value(
          {{"name", id.name}, {"version", id.version}, {"identifier", id.identifier}, {"locale", system_language()}});
    }
    case Operation::window_state:
      return window_state(std::move(reply));
    case Operation::open_url:
      return open_url(call, std::move(reply));
    case Operation::update_check:
      return update_check(std::move(reply));
    case Operation::update_install:
      return update_install(call.id, std::move(reply));
    case Operation::app_restart:
      return app_restart(std::move(reply));
    case Operation::autostart_get:
    case Operation::autostart_set:
      return autostart(call, std::move(reply));
    case Operation::view_state_save:
    case Operation::view_state_load:
    case Operation::view_ready:
    case Operation::view_painted:
      return view_state(call, operation, std::move(reply));
    case Operation::apps_list:
      return reply->value(installed_apps());
    case Operation::apps_open:
      return apps_open(call, std::move(reply));
    case Operation::apps_running:
      return reply->value(running_covered_apps());
    case Operation::engine:  // found in the command table above
    case Operation::refused:
      break;
  }
  reply->error(not_allowed(call.cmd));
}

void Bridge::apps_open(const Call& call, std::shared_ptr<Reply> reply) {
  const auto id = call.args.find("id");
  if (id == call.args.end() || !id->is_string())
    return reply->error("invalid args `id` for command `apps_open`: expected a string");
  // The program reaches the engine where it listens now, whatever the saved port says.
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::string id, std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        const auto stats = co_await self.app_.bypass().stats();
        on_gtk_thread([id = std::move(id), engine = stats.running ? stats.address : std::nullopt,
                       reply = std::move(reply)] {
          open_covered(id, engine, [reply](result<json> r) { reply->answer(std::move(r)); });
        });
      }(*this, id->get<std::string>(), std::move(reply)),
      asio::detached);
}

void Bridge::engine(const commands::Command& command, Call call, std::shared_ptr<Reply> reply) {
  // Events are posted to the GTK thread as they come, so they arrive before the answer.
  commands::EventSink events = [this, id = call.id](json event) { send_event(id, event.dump()); };
  asio::co_spawn(
      app_.runtime().executor(),
      run_engine(command, app_.bypass(), app_.exit_hook(), std::move(call), std::move(reply), std::move(events)),
      asio::detached);
}

namespace {

// Whether the window was made dark, as the desktop asked at start-up.
bool dark_window(const Context& context, std::string_view label) {
  for (const auto& w : context.windows)
    if (w.label == label) return w.dark;
  return false;
}

}  // namespace

void Bridge::window_state(std::shared_ptr<Reply> reply) {
  GtkWindow* window = app_.window(label_);
  if (!window) return reply->error("window `" + label_ + "` does not exist");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  Presence* presence = app_.presence(label_);
  const auto last_show = presence ? presence->last_show_ms() : std::nullopt;
  reply->value(json{{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
                    {"focused", static_cast<bool>(gtk_window_is_active(window))},
                    {"maximized", static_cast<bool>(gtk_window_is_maximized(window))},
                    {"minimized", minimized},
                    {"released", presence && presence->released()},
                    {"lastShowMs", last_show ? json(*last_show) : json(nullptr)},
                    {"width", width},
                    {"height", height},
                    {"dark", dark_window(app_.context(), label_)}});
}

void Bridge::view_state(const Call& call, Operation operation, std::shared_ptr<Reply> reply) {
  Presence* presence = app_.presence(label_);
  if (!presence) return reply->error("window `" + label_ + "` does not exist");
  switch (operation) {
    case Operation::view_state_save: {
      const auto state = call.args.find("state");
      if (state == call.args.end() || !state->is_object())
        return reply->error("invalid args `state` for command `view_state_save`: expected a JSON object");
      // Bounded: the snapshot is a handful of choices, not a store for data.
      std::string text = state->dump();
      if (text.size() > 64 * 1024)
        return reply->error("invalid args `state` for command `view_state_save`: larger than 64 KiB");
      presence->save(std::move(text));
      break;
    }
    case Operation::view_state_load: {
      // The text was written from a parsed object; one that failed to parse again counts as none.
      auto state = presence->restored();
      auto value = state ? parse_strict(*state) : result<json>(json(nullptr));
      return reply->value(value ? std::move(*value) : json(nullptr));
    }
    case Operation::view_ready:
      presence->ready();
      break;
    default:
      presence->painted();
      break;
  }
  reply->value(nullptr);
}

void Bridge::open_url(const Call& call, std::shared_ptr<Reply> reply) {
  const auto url = call.args.find("url");
  if (url == call.args.end() || !url->is_string())
    return reply->error("invalid args `url` for command `open_url`: expected a string");
  const std::string text = url->get<std::string>();
  if (!url_allowed(text)) return reply->error(url_not_allowed(text));
  app_.open_external(text, [reply](result<void> r) {
    if (r)
      reply->value(nullptr);
    else
      reply->error(r.error_text());
  });
}

namespace {

// `blocked`: why this installation cannot install it, or null when it can.
json update_json(const updater::Update& u, const result<void>& installable) {
  // Missing notes or a missing date are sent as null, so the page finds the same four keys each
  // time.
  return json{{"version", u.version},
              {"body", u.body ? json(*u.body) : json(nullptr)},
              {"date", u.date ? json(*u.date) : json(nullptr)},
              {"blocked", installable ? json(nullptr) : json(installable.error_text())}};
}

json event_json(const updater::ProgressEvent& e) {
  using K = updater::ProgressEvent::Kind;
  switch (e.kind) {
    case K::started: {
      json data = json::object();
      // An unknown length leaves the key out, so the page gets {"event":"Started","data":{}} and
      // not a zero to divide by.
      if (e.content_length) data["contentLength"] = *e.content_length;
      return json{{"event", "Started"}, {"data", data}};
    }
    case K::progress:
      return json{{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
    case K::finished:
      break;
  }
  return json{{"event", "Finished"}};
}

}  // namespace

void Bridge::update_check(std::shared_ptr<Reply> reply) {
  // The lambda captures nothing and takes the bridge and the reply as parameters. Parameters are
  // kept in the coroutine's frame, whereas captures would die with the temporary lambda at the
  // first suspension.
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        auto r = co_await self.app_.updater().check();
        result<json> answer = fail("");
        if (!r) {
          answer = fail(r.error_text());
        } else {
          // The outer result holds an optional: a failed check is an error, a check that offers
          // nothing is null, and an offer is described together with the reason it cannot be
          // installed, if there is one.
          answer = *r ? update_json(**r, self.app_.updater().installable()) : json(nullptr);
        }
        answer_on_gtk_thread(std::move(reply), std::move(answer));
      }(*this, std::move(reply)),
      asio::detached);
}

// Installs what the updater holds as offered and takes no version from the page. Both refusals are
// given on the GTK thread before any work starts. The id is the call's own, so progress reaches
// the onEvent callback of the same invoke().
void Bridge::update_install(std::uint64_t id, std::shared_ptr<Reply> reply) {
  std::optional<updater::Update> update = app_.updater().offered();
  if (!update) return reply->error("no update to install: update_check offered none");
  if (auto r = app_.updater().installable(); !r) return reply->error(r.error_text());
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::uint64_t id, updater::Update update,
         std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        // Progress goes out while the call is still pending. The page ignores an event whose call
        // has been answered, since the reply removes its entry.
        auto r = co_await self.app_.updater().download_and_install(
            update, [&self, id](const updater::ProgressEvent& e) { self.send_event(id, event_json(e).dump()); });
        result<json> answer = r ? result<json>(json(nullptr)) : result<json>(fail(r.error_text()));
        answer_on_gtk_thread(std::move(reply), std::move(answer));
      }(*this, id, std::move(*update), std::move(reply)),
      asio::detached);
}

// For id 7 the finished event becomes the call __event(7, {"event":"Finished"}) in the page's own
// world, where the page script defined it. The leading test makes the code do nothing in a page
// without that object. The event text goes in as a literal, so it must be valid JSON.
void Bridge::send_event(std::uint64_t id, const std::string& event_json) {
  const std::string code =
      "window.__HALVANE__ && window.__HALVANE__.__event(" + std::to_string(id) + ", " + event_json + ");";
  // The view is looked up inside the closure, on the GTK thread and at the time of use. When it is
  // gone by then, the event is dropped.
  on_gtk_thread([this, code] {
    if (WebKitWebView* view = app_.web_view(label_))
      webkit_web_view_evaluate_javascript(view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Bridge::app_restart(std::shared_ptr<Reply> reply) {
  // The engine is stopped first: the new process must be able to bind the port
  // and finds the desktop as the user had it.
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        // Awaited to the end before the name is released and the restart begins, so the old and
        // the new engine do not overlap.
        co_await self.app_.bypass().stop();
        // The new image claims the name afresh rather than find it taken.
        release_instance();
        // A restart that works replaces this process and sends no answer. Coming back here means
        // the old program is still running, so either outcome is reported as an error.
        auto r = self.app_.updater().restart();
        result<json> answer = fail(r ? "restart returned" : r.error_text());
        answer_on_gtk_thread(std::move(reply), std::move(answer));
      }(*this, std::move(reply)),
      asio::detached);
}

}  // namespace halvane::app
