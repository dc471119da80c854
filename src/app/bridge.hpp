#pragma once
// The page's way to native code: a document-start script defines
// window.__HALVANE__, and its calls reach a script message handler with reply
// through the bridge's own script world, the only place that handler exists. Engine work runs on the async runtime;
// every answer is given on the GTK thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/gobject.hpp"
#include "app/operations.hpp"
#include "app/presence.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"

namespace halvane::bypass {
class Bypass;
}
namespace halvane::updater {
class Updater;
}

namespace halvane::app {

struct Call;
class Reply;

// What the bridge asks of the application whose page it serves.
// Threads: the GTK thread; the runtime's tasks use only runtime(), bypass() and updater().
class BridgeHost {
 public:
  virtual const Context& context() const = 0;
  virtual WebKitWebView* web_view(std::string_view label) const = 0;  // nullptr when there is none
  virtual GtkWindow* window(std::string_view label) const = 0;
  virtual Presence* presence(std::string_view label) = 0;  // nullptr when there is none
  // Hands a URL to the desktop's default handler; done is called on the GTK thread.
  virtual void open_external(const std::string& url, std::function<void(result<void>)> done) = 0;
  virtual Runtime& runtime() = 0;
  virtual bypass::Bypass& bypass() = 0;
  virtual commands::ExitHook exit_hook() = 0;
  virtual updater::Updater& updater() = 0;

 protected:
  ~BridgeHost() = default;
};

// Threads: the GTK thread only; its work runs on the runtime and answers through on_gtk_thread.
class Bridge {
 public:
  // Installs the script and the handler on `content`, for the window `label`.
  Bridge(BridgeHost& host, std::string label, WebKitUserContentManager* content);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  bool showing_app() const;  // the view is on the app's origin
  void handle(Call call, std::shared_ptr<Reply> reply);
  void engine(const commands::Command& command, Call call, std::shared_ptr<Reply> reply);
  void window_state(std::shared_ptr<Reply> reply);
  void view_state(const Call& call, Operation operation, std::shared_ptr<Reply> reply);
  void open_url(const Call& call, std::shared_ptr<Reply> reply);
  void update_check(std::shared_ptr<Reply> reply);
  void update_install(std::uint64_t id, std::shared_ptr<Reply> reply);
  void app_restart(std::shared_ptr<Reply> reply);
  void autostart(const Call& call, std::shared_ptr<Reply> reply);
  void apps_open(const Call& call, std::shared_ptr<Reply> reply);
  void send_event(std::uint64_t id, const std::string& event_json);

  BridgeHost& app_;  // the application whose page this is
  std::string label_;
  gobject_ptr<WebKitUserContentManager> content_;
  gulong handler_ = 0;
};

}  // namespace halvane::app
