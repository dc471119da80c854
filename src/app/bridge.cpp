#include "app/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "app/app.hpp"
#include "app/operations.hpp"
#include "bypass/bypass.hpp"
#include "commands/commands.hpp"

namespace halvane::app {

namespace asio = boost::asio;
using json = nlohmann::json;

// One pending answer to the page. Answered at most once; dropped on the GTK thread.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void value(const std::string& json_text) {
    if (answered_) return;
    answered_ = true;
    gobject_ptr<JSCValue> value(jsc_value_new_from_json(context_, json_text.c_str()));
    if (!value) {
      webkit_script_message_reply_return_error_message(reply_, "reply is not valid JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value.get());
  }
  void error(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }
  void answer(const result<std::string>& r) {
    if (r) value(*r);
    else error(r.error_text());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

namespace {

constexpr const char* handler_name = "halvane";

// Defines window.__HALVANE__ before any page script runs. The token lives in
// this closure only: frames of other origins cannot read it, so messages
// without it did not come from the app's own top frame.
constexpr const char* script_template = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.halvane;
  if (!handler || '__HALVANE__' in window) return;
  const post = handler.postMessage.bind(handler);
  const token = '@TOKEN@';
  const listeners = new Map();
  let next = 1;
  const text = (e) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
  const plain = (v) =>
    v !== null && typeof v === 'object' &&
    (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);
  function invoke(command, args = {}, onEvent) {
    if (typeof command !== 'string') return Promise.reject('command must be a string');
    if (!plain(args)) return Promise.reject(`invalid args for command \`${command}\`: not a JSON object`);
    let encoded;
    try {
      encoded = JSON.stringify(args);
    } catch (e) {
      return Promise.reject(`invalid args for command \`${command}\`: ${text(e)}`);
    }
    const id = next++;
    if (typeof onEvent === 'function') listeners.set(id, onEvent);
    const done = () => listeners.delete(id);
    return post(JSON.stringify({ token, id, cmd: command, args: encoded })).then(
      (value) => { done(); return value === undefined ? null : value; },
      (error) => { done(); throw text(error); });
  }
  function event(id, payload) {
    const listener = listeners.get(id);
    if (listener) listener(payload);
  }
  Object.defineProperty(window, '__HALVANE__', {
    value: Object.freeze({ invoke, __event: event }),
    enumerable: false, configurable: false, writable: false,
  });
})();)js";

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

bool on_origin(const char* uri, const std::string& origin) {
  if (!uri) return false;
  std::string_view u = uri;
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

asio::awaitable<void> run_engine(bypass::Bypass& bypass, commands::ExitHook exit, Call call,
                                 std::shared_ptr<Reply> reply) {
  result<std::string> r = fail("");
  try {
    r = co_await commands::dispatch(bypass, exit, call.cmd, call.args_json);
  } catch (const std::exception& e) {
    r = fail(call.cmd + ": " + e.what());
  }
  on_gtk_thread([reply = std::move(reply), r = std::move(r)] { reply->answer(r); });
}

}  // namespace

Bridge::Bridge(App& app, std::string label, WebKitUserContentManager* content)
    : app_(app),
      label_(std::move(label)),
      content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      token_(random_token()),
      script_(script_template) {
  script_.replace(script_.find("@TOKEN@"), 7, token_);
  // Injected only into the top frame of the app's own pages. Patterns carry no
  // port; the origin check on every message does.
  std::string pattern = app_.context().app_origin;
  if (auto colon = pattern.rfind(':'); colon > pattern.find("://") + 2) pattern.resize(colon);
  pattern += "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                          handler_name, nullptr);
  handler_ = g_signal_connect(content_.get(), "script-message-with-reply-received::halvane",
                              G_CALLBACK(on_message), this);
}

Bridge::~Bridge() {
  g_signal_handler_disconnect(content_.get(), handler_);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), handler_name);
}

bool Bridge::from_app(const std::string& token) const {
  WebKitWebView* view = app_.web_view(label_);
  return view && on_origin(webkit_web_view_get_uri(view), app_.context().app_origin) &&
         token_matches(token_, token);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* script_reply, gpointer self) {
  auto& bridge = *static_cast<Bridge*>(self);
  if (!jsc_value_is_string(value)) return TRUE;  // not from our script: no answer
  gchar_ptr text(jsc_value_to_string(value));
  auto call = parse_call(text.get());
  if (!call || !bridge.from_app(call->token)) return TRUE;
  bridge.handle(std::move(*call),
                std::make_shared<Reply>(script_reply, jsc_value_get_context(value)));
  return TRUE;
}

void Bridge::handle(Call call, std::shared_ptr<Reply> reply) {
  switch (operation_of(call.cmd)) {
    case Operation::engine:
      return engine(std::move(call), std::move(reply));
    case Operation::app_info: {
      const auto& id = app_.context().identity;
      return reply->value(
          json{{"name", id.name}, {"version", id.version}, {"identifier", id.identifier}}.dump());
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
    case Operation::refused:
      break;
  }
  reply->error(not_allowed(call.cmd));
}

void Bridge::engine(Call call, std::shared_ptr<Reply> reply) {
  asio::co_spawn(app_.runtime().executor(),
                 run_engine(app_.bypass(), app_.exit_hook(), std::move(call), std::move(reply)),
                 asio::detached);
}

void Bridge::window_state(std::shared_ptr<Reply> reply) {
  GtkWindow* window = app_.window(label_);
  if (!window) return reply->error("window `" + label_ + "` does not exist");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  reply->value(json{{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
                    {"focused", static_cast<bool>(gtk_window_is_active(window))},
                    {"maximized", static_cast<bool>(gtk_window_is_maximized(window))},
                    {"minimized", minimized},
                    {"width", width},
                    {"height", height}}
                   .dump());
}

void Bridge::open_url(const Call& call, std::shared_ptr<Reply> reply) {
  const auto args = json::parse(call.args_json, nullptr, false);
  const auto url = args.find("url");
  if (url == args.end() || !url->is_string())
    return reply->error("invalid args `url` for command `open_url`: expected a string");
  const std::string text = url->get<std::string>();
  if (!url_allowed(text)) return reply->error(url_not_allowed(text));
  app_.open_external(text, [reply](result<void> r) {
    if (r) reply->value("null");
    else reply->error(r.error_text());
  });
}

namespace {

json update_json(const updater::Update& u) {
  return json{{"version", u.version},
              {"body", u.body ? json(*u.body) : json(nullptr)},
              {"date", u.date ? json(*u.date) : json(nullptr)}};
}

json event_json(const updater::ProgressEvent& e) {
  using K = updater::ProgressEvent::Kind;
  switch (e.kind) {
    case K::started: {
      json data = json::object();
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
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        auto r = co_await self.app_.updater().check();
        result<std::string> answer = fail("");
        if (!r) {
          answer = fail(r.error_text());
        } else {
          std::lock_guard lock(self.offered_mutex_);
          self.offered_ = *r;
          answer = *r ? update_json(**r).dump() : std::string("null");
        }
        on_gtk_thread([reply = std::move(reply), answer = std::move(answer)] { reply->answer(answer); });
      }(*this, std::move(reply)),
      asio::detached);
}

void Bridge::update_install(std::uint64_t id, std::shared_ptr<Reply> reply) {
  std::optional<updater::Update> update;
  {
    std::lock_guard lock(offered_mutex_);
    update = offered_;
  }
  if (!update) return reply->error("no update to install: update_check offered none");
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::uint64_t id, updater::Update update,
         std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        auto r = co_await self.app_.updater().download_and_install(
            update, [&self, id](const updater::ProgressEvent& e) {
              self.send_event(id, event_json(e).dump());
            });
        result<std::string> answer = r ? result<std::string>(std::string("null"))
                                       : result<std::string>(fail(r.error_text()));
        on_gtk_thread([reply = std::move(reply), answer = std::move(answer)] { reply->answer(answer); });
      }(*this, id, std::move(*update), std::move(reply)),
      asio::detached);
}

void Bridge::send_event(std::uint64_t id, const std::string& event_json) {
  const std::string code = "window.__HALVANE__ && window.__HALVANE__.__event(" +
                           std::to_string(id) + ", " + event_json + ");";
  on_gtk_thread([this, code] {
    if (WebKitWebView* view = app_.web_view(label_))
      webkit_web_view_evaluate_javascript(view, code.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

void Bridge::app_restart(std::shared_ptr<Reply> reply) {
  // The engine is stopped first: the new process must be able to bind the port
  // and finds the desktop as the user had it.
  asio::co_spawn(
      app_.runtime().executor(),
      [](Bridge& self, std::shared_ptr<Reply> reply) -> asio::awaitable<void> {
        co_await self.app_.bypass().stop();
        auto r = self.app_.updater().restart();
        result<std::string> answer = fail(r ? "restart returned" : r.error_text());
        on_gtk_thread([reply = std::move(reply), answer = std::move(answer)] { reply->answer(answer); });
      }(*this, std::move(reply)),
      asio::detached);
}

}  // namespace halvane::app
