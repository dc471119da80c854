"""Bypass: START BYPASS points the desktop at the engine, applications fetch real
HTTPS pages through it (SOCKS5 and CONNECT), the proxy box counts that traffic,
and STOP BYPASS puts the user's settings back."""

import json
import os

import harness
import servers
from harness import AppTest, onboard, use_engine_config, start_bypass, wait_for

# The user's own settings before Halvane touches them.
USER_PROXY = ("auto", "socks.corp.example", 1080)


class Bypass(AppTest):
    def setUp(self):
        super().setUp()
        self.ca = servers.TestCA(os.path.join(self.desktop.root, "ca"))
        self.site = servers.Site(self.ca)
        self.addCleanup(self.site.close)
        self.desktop.set_proxy(*USER_PROXY)
        self.before = self.desktop.proxy()

    def test_start_fetch_count_stop(self):
        app = self.start()
        onboard(app)
        # A long pause between the two writes, so the site can see both pieces apart.
        use_engine_config(app, splitDelayMs=150)
        port = start_bypass(app)
        app.wait_text("SYSTEM PROXY — APPLIED")
        app.wait_text(f"socks5h://127.0.0.1:{port}")
        self.assertApplied(port)
        self.shot(app, "bypass-1-applied")

        fetches = [("/socks-1", ["--socks5-hostname", f"127.0.0.1:{port}"]),
                   ("/connect-1", ["--proxy", f"http://127.0.0.1:{port}"]),
                   ("/socks-2", ["--socks5-hostname", f"127.0.0.1:{port}"]),
                   ("/connect-2", ["--proxy", f"http://127.0.0.1:{port}"])]
        for path, proxy in fetches:
            status, body, err = servers.curl(self.site.url(path), self.ca.ca, *proxy)
            self.assertEqual(status, 0, f"curl {path} through the engine: {err}")
            self.assertEqual(body, self.site.page(path))

        conns = self.site.finished(len(fetches))
        self.assertEqual([c.path for c in conns], [p for p, _ in fetches])
        self.assertEqual({c.server_name for c in conns}, {"localhost"})
        for c in conns:
            self.assertLess(c.first_read, c.hello_length,
                            f"{c.path}: the ClientHello reached the site in one piece")
        up = sum(c.received for c in conns)
        down = sum(c.sent for c in conns)

        stats = wait_for(lambda: (s := app.invoke("bypass_stats")["ok"])["active"] == 0 and s,
                         what="all relayed connections closed")
        self.assertEqual((stats["connections"], stats["split"], stats["failures"]), (4, 4, 0))
        self.assertEqual((stats["bytesUp"], stats["bytesDown"]), (up, down))
        self.assertEqual((stats["running"], stats["systemProxy"], stats["address"]),
                         (True, True, f"127.0.0.1:{port}"))

        want = ["4 conns", "4 split", f"↑ {harness.format_bytes(up)} total", f"↓ {harness.format_bytes(down)} total"]
        counters = wait_for(lambda: (t := app.text_of("[data-testid=counters]")) and
                            all(w in t for w in want) and t, timeout=5,
                            what=f"counters {want} in the proxy box")
        self.assertNotIn("failed", counters)
        # Four fetches, one site (localhost), no failure: the status says what the engine saw.
        harness.wait_status(app, "WORKING", timeout=5)
        self.assertEqual(app.text_of("[data-testid=subline]"), "1 site got through")
        self.shot(app, "bypass-2-counted")

        app.click("STOP BYPASS", "[data-testid=dial]")
        harness.wait_status(app, "OFF")
        wait_for(lambda: app.text_of("[data-testid=proxy-box]") is None, what="the proxy box gone")
        self.assertRestored(self.before)
        status, _, _ = servers.curl(self.site.url("/after-stop"), self.ca.ca,
                                    "--socks5-hostname", f"127.0.0.1:{port}", timeout=5)
        self.assertNotEqual(status, 0, "the engine still serves after STOP BYPASS")
        self.shot(app, "bypass-3-stopped")

    def test_tls_record_chosen_in_the_panel(self):
        app = self.start()
        onboard(app)
        config = use_engine_config(app, splitDelayMs=150)
        app.click("BYPASS", "[role=tab]")
        app.click("SHOW DETAIL")
        app.wait_text("STRATEGY")
        app.click("tls-record", "[role=radio]")
        stored = lambda: json.loads(app.js("return localStorage.getItem('halvane.bypass.config')"))
        wait_for(lambda: stored() == {**config, "strategy": "tls-record"}, what="tls-record stored")
        port = start_bypass(app)
        app.wait_text("split@tls-record · local")
        self.assertTrue(app.js("return [...document.querySelectorAll('[data-testid=strategy-row] [role=radio]')]"
                               ".every(e => e.disabled)"), "the strategies can be changed while running")
        self.shot(app, "bypass-4-tls-record")

        status, body, err = servers.curl(self.site.url("/records"), self.ca.ca,
                                         "--socks5-hostname", f"127.0.0.1:{port}")
        self.assertEqual(status, 0, f"curl through the engine: {err}")
        self.assertEqual(body, self.site.page("/records"))

        conn, = self.site.finished(1)
        self.assertEqual(conn.server_name, "localhost")
        records = conn.leading_records()
        self.assertGreaterEqual(len(records), 2, f"records at the site: {records}")
        (type1, version1, len1), (type2, version2, len2) = records[:2]
        self.assertEqual((type1, type2), (22, 22))
        self.assertEqual(version1, version2)
        # The first read is the first record, whole, and ends inside the name.
        first = conn.reads[0][1]
        self.assertEqual(len(first), 5 + len1)
        self.assertTrue(first.endswith(b"loca"), first[-16:])
        # Together the two records carry exactly one ClientHello.
        self.assertEqual(first[5], 1)
        self.assertEqual(4 + int.from_bytes(first[6:9], "big"), len1 + len2)
        self.assertGreaterEqual(conn.reads[1][0] - conn.reads[0][0], 0.150,
                                "the pause between the two records")
        print(f"site saw records {records[:2]}, "
              f"{(conn.reads[1][0] - conn.reads[0][0]) * 1000:.1f} ms apart", flush=True)

        stats = wait_for(lambda: (s := app.invoke("bypass_stats")["ok"])["active"] == 0 and s,
                         what="the connection closed")
        self.assertEqual((stats["connections"], stats["split"], stats["failures"]), (1, 1, 0))
        # bytesUp counts what curl sent; the site got the 5 header bytes more.
        self.assertEqual(stats["bytesUp"] + 5, conn.received)
        harness.wait_status(app, "WORKING", timeout=5)

        app.click("STOP BYPASS", "[data-testid=dial]")
        harness.wait_status(app, "OFF")
        wait_for(lambda: app.text_of("[data-testid=proxy-box]") is None, what="the proxy box gone")
        self.assertRestored(self.before)



if __name__ == "__main__":
    harness.unittest.main(verbosity=2)
