"""The page's bridge in a real window, driven through WebDriver with the
project's automation opt-in."""

import http.server
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP_URL = "halvane://localhost/index.html"

# A frame of another origin (sandboxed srcdoc: an opaque origin) posts straight
# to the message handler, guessing at the message format.
FOREIGN_FRAME = r"""
const [calls, done] = arguments;
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.srcdoc = `<script>
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvane;
  const report = (r) => parent.postMessage(r, '*');
  if (!handler) report({handler: false, bridge: '__HALVANE__' in window});
  else Promise.all(${JSON.stringify(calls)}.map((c) => handler.postMessage(JSON.stringify(c))))
    .then((v) => report({handler: true, bridge: '__HALVANE__' in window, replies: v.map(String)}),
          (e) => report({handler: true, error: String(e)}));
<\/script>`;
window.addEventListener('message', (ev) => { frame.remove(); done(ev.data); }, {once: true});
document.body.appendChild(frame);
"""

# Page script wraps every built-in a bridge might use, records all that passes
# through while the app makes its own calls, then hands the calls it saw, and a
# forged quit, to a sandboxed (opaque-origin) frame and a same-origin frame,
# which try to post them to the message handler themselves. Bounded: each frame
# reports once, or after 5 s.
WRAP_AND_REPLAY = r"""
const done = arguments[0];
const realApply = Reflect.apply, realStringify = JSON.stringify;
const seen = [];
let recording = true;
const note = (v) => {
  if (!recording) return;
  recording = false;
  try {
    const t = typeof v === 'string' ? v : realStringify(v);
    if (typeof t === 'string') seen.push(t);
    if (v && typeof v === 'object') for (const k in v) seen.push(String(v[k]));
  } catch (e) { /* not recordable */ }
  recording = true;
};
const restore = [];
const wrap = (owner, name) => {
  const real = owner[name];
  restore.push(() => { owner[name] = real; });
  const wrapper = function (...args) {
    note(this); args.forEach(note);
    return new.target ? Reflect.construct(real, args, new.target) : realApply(real, this, args);
  };
  Object.setPrototypeOf(wrapper, real);  // statics such as Promise.race stay
  if (real.prototype) wrapper.prototype = real.prototype;
  owner[name] = wrapper;
};
[[JSON, 'stringify'], [JSON, 'parse'], [Function.prototype, 'call'], [Function.prototype, 'apply'],
 [Function.prototype, 'bind'], [Reflect, 'apply'], [Promise.prototype, 'then'], [window, 'Promise'],
 [window, 'CustomEvent'], [EventTarget.prototype, 'dispatchEvent'], [EventTarget.prototype, 'addEventListener'],
 [Map.prototype, 'get'], [Map.prototype, 'set'], [Object, 'defineProperty'], [Object, 'freeze']]
  .forEach(([owner, name]) => wrap(owner, name));
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.halvane) wrap(handlers.halvane, 'postMessage');

const own = {};
const calls = ['app_info', 'bypass_stats', 'window_state'].map((c) =>
  window.__HALVANE__.invoke(c).then((v) => { own[c] = v; }));
const finish = (extra) => {
  recording = false;
  restore.forEach((r) => r());
  const strings = [...new Set(seen)];
  const messages = strings.filter((s) => s.includes('"cmd"'));
  messages.push(JSON.stringify({id: 901, cmd: 'quit', args: {}}));
  const frames = {};
  const body = `<script>
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvane;
    const report = (r) => parent.postMessage(Object.assign({who: WHO}, r), '*');
    const base = {handler: !!handler, bridge: '__HALVANE__' in window};
    if (!handler) report(Object.assign(base, {replies: []}));
    else Promise.all(${JSON.stringify(messages)}.map((m) => handler.postMessage(m).then(
        (v) => v === undefined ? null : JSON.stringify(v), (e) => 'rejected ' + e)))
      .then((v) => report(Object.assign(base, {replies: v.filter((r) => r !== null)})));
  <\/script>`;
  const make = (who, sandbox) => {
    const f = document.createElement('iframe');
    if (sandbox) f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = body.replace('WHO', JSON.stringify(who));
    document.body.appendChild(f);
    return f;
  };
  const made = [make('sandboxed', true), make('same-origin', false)];
  const end = () => { made.forEach((f) => f.remove()); done(Object.assign(extra, {frames, replayed: messages.length})); };
  const timer = setTimeout(end, 5000);
  window.addEventListener('message', function on(ev) {
    if (!ev.data || !ev.data.who) return;
    const {who, ...report} = ev.data;
    frames[who] = report;
    if (Object.keys(frames).length === 2) {
      clearTimeout(timer); window.removeEventListener('message', on); end();
    }
  });
};
const fail = (e) => { recording = false; restore.forEach((r) => r()); done({error: String(e)}); };
Promise.all(calls).then(() => {
  try {
    finish({own, seen: seen.length, top_handler: !!(window.webkit && window.webkit.messageHandlers)});
  } catch (e) { fail(e); }
}, fail);
"""


class Recorder(http.server.BaseHTTPRequestHandler):
    """A loopback web server that only counts the requests it gets."""
    hits = []

    def do_GET(self):
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<title>elsewhere</title>")

    def log_message(self, *args):
        pass


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = h.Desktop()
        cls.opened = cls.desktop.install_url_handler()
        port = h.free_port()
        cls.app = cls.desktop.start_app(env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}",
                                             "HALVANE_ALLOW_AUTOMATION": "1"})
        cls.app.main_window()
        cls.driver = h.Driver(cls.desktop, port)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.opened_before = len(self.all_opened())

    def all_opened(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def opened_urls(self):
        """The URLs the desktop handler got during this test."""
        return self.all_opened()[self.opened_before:]

    def test_bridge_object_is_fixed_before_the_page_runs(self):
        d = self.driver.execute("""
            const d = Object.getOwnPropertyDescriptor(window, '__HALVANE__');
            return {writable: d.writable, configurable: d.configurable, frozen: Object.isFrozen(d.value),
                    invoke: typeof d.value.invoke};""")
        self.assertEqual(d, {"writable": False, "configurable": False, "frozen": True, "invoke": "function"})

    def test_scheme_serves_the_table_with_fallbacks(self):
        got = self.driver.execute_async("""
            const done = arguments[0];
            const get = (p) => fetch(p).then(async (r) => [r.status, r.headers.get('content-type'), await r.text()]);
            Promise.all([get('./index.html'), get('./static/js/missing-chunk.js'), get('./')])
              .then(done, (e) => done(String(e)));""")
        index, missing, root = got
        self.assertEqual(index[:2], [200, "text/html"])
        self.assertEqual(missing, index)
        self.assertEqual(root, index)
        stderr = self.app.stderr()
        self.assertIn("asset `/static/js/missing-chunk.js` not found, trying `/static/js/missing-chunk.js.html`",
                      stderr)
        self.assertIn("WARNING", stderr)
        # The test desktop states no colour preference: the page is light.
        self.assertEqual(self.driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches"), False)

    def test_commands_reply_with_json(self):
        stats = self.driver.invoke("bypass_stats")["ok"]
        self.assertIs(stats["running"], False)
        self.assertEqual(self.driver.invoke("bypass_stop"), {"ok": None})
        self.assertEqual(self.driver.invoke("app_info", None),
                         {"ok": {"name": "Halvane", "version": "0.1.0", "identifier": "org.halvane.halvane"}})
        state = self.driver.invoke("window_state")["ok"]
        # No show has been timed yet, and the page is live.
        self.assertEqual(state, {"visible": True, "focused": True, "maximized": False, "minimized": False,
                                 "width": 400, "height": 800, "released": False, "lastShowMs": None,
                                 "dark": False})

    def test_errors_arrive_as_plain_text(self):
        cases = [
            ("bypass_start", {"config": "fast"}, "invalid args `config` for command `bypass_start`: "),
            ("bypass_start", {"config": 7}, "invalid args `config` for command `bypass_start`: "),
            ("open_url", {}, "invalid args `url` for command `open_url`: expected a string"),
            ("bypass_stats", [], "invalid args for command `bypass_stats`: not a JSON object"),
        ]
        for command, args, prefix in cases:
            with self.subTest(command=command, args=args):
                reply = self.driver.invoke(command, args)
                self.assertEqual(reply.get("type"), "string", reply)
                self.assertTrue(reply["error"].startswith(prefix), reply)
        self.assertIs(self.driver.invoke("bypass_stats")["ok"]["running"], False)

    def test_refused_operations(self):
        for name in ["window_hide", "window_close", "window_set_size", "window_set_position", "window_minimize",
                     "process_exit", "shell_execute", "fs_read_file", "__proto__", ""]:
            with self.subTest(name=name):
                self.assertEqual(self.driver.invoke(name),
                                 {"error": f"operation `{name}` is not allowed", "type": "string"})
        for url in ["file:///etc/passwd", "javascript:alert(1)", "halvane://localhost/index.html",
                    "ftp://127.0.0.1/"]:
            with self.subTest(url=url):
                self.assertEqual(self.driver.invoke("open_url", {"url": url}),
                                 {"error": f"URL `{url}` is not allowed", "type": "string"})
        self.assertTrue(self.app.viewable(self.app.main_window()))
        time.sleep(0.5)
        self.assertEqual(self.opened_urls(), [])

    def test_open_url_uses_the_desktop_handler(self):
        urls = ["https://example.org/help?x=1", "mailto:support@example.org", "tel:+15550100"]
        for url in urls:
            self.assertEqual(self.driver.invoke("open_url", {"url": url}), {"ok": None})
        h.wait_for(lambda: len(self.opened_urls()) == len(urls), what="the handler")
        self.assertEqual(sorted(self.opened_urls()), sorted(urls))

    def test_messages_from_another_origin_are_ignored(self):
        calls = [{"id": 1, "cmd": "quit", "args": {}},
                 {"id": 2, "cmd": "bypass_start", "args": {"config": {"port": 1, "systemProxy": False}}}]
        report = self.driver.execute_async(FOREIGN_FRAME, calls)
        # The handler lives in the bridge's own script world: no frame's page script can post to it.
        self.assertEqual(report, {"handler": False, "bridge": False})
        time.sleep(0.5)
        self.assertIsNone(self.app.proc.poll())
        self.assertIs(self.driver.invoke("bypass_stats")["ok"]["running"], False)

    def test_calls_a_page_script_sees_cannot_be_posted_from_any_frame(self):
        got = self.driver.execute_async(WRAP_AND_REPLAY, timeout=40)
        # The app's own calls work through the wrapped built-ins.
        self.assertEqual(got["own"]["app_info"]["name"], "Halvane")
        self.assertIs(got["own"]["bypass_stats"]["running"], False)
        self.assertEqual(got["own"]["window_state"]["width"], 400)
        self.assertGreater(got["seen"], 0, "the wrappers saw nothing: they did not wrap")
        self.assertEqual(sorted(got["frames"]), ["same-origin", "sandboxed"], got)
        for who, report in got["frames"].items():
            with self.subTest(frame=who):
                self.assertEqual(report, {"handler": False, "bridge": False, "replies": []})
        # The app's three calls and the forged quit were offered to the handler.
        self.assertGreaterEqual(got["replayed"], 4, got)
        self.assertEqual(got["top_handler"], False)
        time.sleep(0.5)
        self.assertIsNone(self.app.proc.poll())
        # With the built-ins restored, the bridge still answers.
        self.assertEqual(self.driver.invoke("app_info")["ok"]["name"], "Halvane")

    def test_navigation_stays_on_the_app(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        elsewhere = f"http://127.0.0.1:{server.server_address[1]}/page"
        Recorder.hits.clear()
        # Scripted navigation and new windows are refused outright.
        self.driver.execute("location.href = arguments[0]", elsewhere)
        self.driver.execute("window.open(arguments[0])", elsewhere + "-popup")
        time.sleep(1)
        self.assertEqual(self.driver.url().split("#")[0], APP_URL)
        self.assertEqual(Recorder.hits, [])
        # A link the user clicks opens in the desktop's browser instead.
        link = self.driver.execute("""
            const a = document.createElement('a');
            a.href = arguments[0]; a.textContent = 'help'; a.id = 'external-link';
            a.style = 'position:fixed;top:0;left:0;z-index:99999;font-size:40px;background:#fff';
            document.body.appendChild(a);
            return a.getBoundingClientRect().toJSON();""", elsewhere + "-clicked")
        time.sleep(0.3)
        self.desktop.screenshot("bridge-page-with-link")
        window = self.app.main_window()
        self.desktop.run("xdotool", "mousemove", "--window", str(window), str(int(link["x"] + 10)),
                         str(int(link["y"] + 10)), "click", "1")
        h.wait_for(lambda: self.opened_urls()[-1:] == [elsewhere + "-clicked"], what="the handler")
        self.assertEqual(self.driver.url().split("#")[0], APP_URL)
        self.assertEqual(Recorder.hits, [])
        self.driver.execute("document.getElementById('external-link').remove()")


if __name__ == "__main__":
    unittest.main(verbosity=2)
