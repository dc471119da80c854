#pragma once
// The page's way to native code: a document-start script defines
// window.__HALVANE__, and its calls reach a script message handler with reply
// through the bridge's own script world, the only place that handler and the
// token exist. Engine work runs on the async runtime; every answer is given on
// the GTK thread.
#include <webkit2/webkit2.h>

#include <mutex>
#include <optional>
#include <string>

#include "app/gobject.hpp"

#ifdef HALVANE_HAVE_UPDATER
#include "updater/updater.hpp"
#endif

namespace halvane::app {

class App;
struct Call;
class Reply;

class Bridge {
 public:
  // Installs the script and the handler on `content`, for the window `label`.
  Bridge(App& app, std::string label, WebKitUserContentManager* content);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The world's half of the bridge as injected (it carries the token).
  const std::string& script() const { return script_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  bool from_app(const std::string& token) const;
  void handle(Call call, std::shared_ptr<Reply> reply);
  void engine(Call call, std::shared_ptr<Reply> reply);
  void window_state(std::shared_ptr<Reply> reply);
  void open_url(const Call& call, std::shared_ptr<Reply> reply);
#ifdef HALVANE_HAVE_UPDATER
  void update_check(std::shared_ptr<Reply> reply);
  void update_install(std::uint64_t id, std::shared_ptr<Reply> reply);
  void app_restart(std::shared_ptr<Reply> reply);
  void send_event(std::uint64_t id, const std::string& event_json);

  std::mutex offered_mutex_;
  std::optional<updater::Update> offered_;  // the last update update_check offered
#endif

  App& app_;
  std::string label_;
  gobject_ptr<WebKitUserContentManager> content_;
  std::string token_;  // known only to the bridge's script world in the app's top frame
  std::string script_;
  gulong handler_ = 0;
};

}  // namespace halvane::app
