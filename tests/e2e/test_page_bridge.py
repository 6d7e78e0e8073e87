"""Pages get nothing native: a page on the app's origin, a cross-origin frame
in it and a page on another site each ask for a group command, a facility
command and an application command through the page bridge, and post a call
with a wrong key straight to the bridge's message handler. Every call is
refused with its text, the wrong-key calls get no answer, and web content
runs in bubblewrap's sandbox."""

import os
import re
import unittest

from harness import (DesktopTest, APP_ORIGIN, OTHER_ORIGIN, REPORT_JS, Desktop, Shell, WebServers,
                     assert_sandboxed, wait_until)

CALLS_JS = REPORT_JS + """
const settle = p => Promise.race([
  p.then(value => ({value: value === undefined ? 'undefined' : value}),
         error => ({error: String(error)})),
  new Promise(done => setTimeout(() => done({pending: true}), 2000))]);
async function tryCalls(where) {
  const bridge = window.__tarvixBridge;
  const outcome = {where, bridge: typeof bridge};
  if (bridge) {
    outcome.group = await settle(bridge.invoke('window.set_size', {width: 10, height: 10}));
    outcome.facility = await settle(bridge.invoke('login-start.enable'));
    outcome.bare = await settle(bridge.invoke('greet'));
    // Arguments that cannot be copied to the shell fail the call; none hangs.
    // (A node that always exists: a frame's script may run before its body.)
    let deep = [];
    for (let i = 0; i < 100000; ++i) deep = [deep];
    outcome.unsendable = await Promise.all(
        [() => 1, Symbol('s'), document.documentElement, deep].map(
            args => settle(bridge.invoke('greet', args))));
  }
  // Straight to the handler, with a key of its own making: WebKit resolves
  // an unanswered message with undefined, which the bridge never sees as an
  // answer.
  const handler = window.webkit.messageHandlers.tarvix;
  outcome.wrong_key = await settle(handler.postMessage(
      {key: 'wrong-' + where, id: 1, command: 'login-start.enable', address: location.href}));
  return report(outcome);
}
"""

TOP_PAGE = f"""<!doctype html><script>{CALLS_JS}</script>
<iframe src="{OTHER_ORIGIN}/frame"></iframe>
<script>
// A print dialog would block this page before it reports.
window.print();
const frameDone = new Promise(done => addEventListener('message', e => {{
  if (e.data === 'frame-done') done();
}}));
tryCalls('top').then(() => frameDone).then(() => {{ location.href = '{OTHER_ORIGIN}/elsewhere'; }});
</script>"""

FRAME_PAGE = f"""<!doctype html><script>{CALLS_JS}
tryCalls('frame').then(() => parent.postMessage('frame-done', '*'));
</script>"""

ELSEWHERE_PAGE = f"""<!doctype html><script>{CALLS_JS}
tryCalls('elsewhere');
</script>"""

WRONG_KEY_LINE = 'a page call with a wrong key was dropped; it carried "wrong-{}"'


class PageBridgeTest(DesktopTest):

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", TOP_PAGE)
        self.servers.page("/frame", FRAME_PAGE)
        self.servers.page("/elsewhere", ELSEWHERE_PAGE)
        self.shell = Shell(self.desktop)

    def tearDown(self):
        self.shell.stop()
        self.servers.close()

    def test_every_page_is_refused_and_web_content_is_sandboxed(self):
        reports = self.servers.reports
        outcomes = {where: reports.wait(where=where) for where in ("top", "frame", "elsewhere")}
        self.assertEqual(outcomes["top"]["received_by"], APP_ORIGIN)
        self.assertEqual(outcomes["frame"]["received_by"], OTHER_ORIGIN)
        self.assertEqual(outcomes["elsewhere"]["received_by"], OTHER_ORIGIN)
        for where, outcome in outcomes.items():
            with self.subTest(where=where):
                self.assertEqual(outcome["bridge"], "object")
                self.assertEqual(outcome["group"],
                                 {"error": "Command window.set_size not allowed by ACL"})
                self.assertEqual(outcome["facility"],
                                 {"error": "Command login-start.enable not allowed by ACL"})
                self.assertEqual(outcome["bare"], {"error": "Command greet not found"})
                self.assertEqual(outcome["wrong_key"], {"value": "undefined"})
                self.assertEqual(outcome["unsendable"],
                                 [{"error": "the arguments cannot be sent to the shell"}] * 4)

        # Printing from the page asked the web view to print, and was refused.
        self.assertEqual(self.desktop.windows_named("Print"), [])

        # Asking to start at login changed nothing.
        autostart = os.path.join(self.desktop.home, ".config", "autostart")
        self.assertFalse(os.path.exists(os.path.join(autostart, "Tarvix.desktop")))

        # One line per wrong-key call, and this run's key nowhere.
        lines = self.shell.stderr().splitlines()
        for where in ("top", "frame", "elsewhere"):
            self.assertEqual(lines.count(WRONG_KEY_LINE.format(where)), 1, lines)
        self.assertFalse([line for line in lines if re.search(r"[0-9a-f]{64}", line)], lines)

        # The web process runs inside bubblewrap.
        assert_sandboxed(self, self.shell)

FLOOD_PAGE = REPORT_JS + """
const handler = window.webkit.messageHandlers.tarvix;
Promise.all(Array.from({length: 2000}, (_, i) => handler.postMessage(
    {key: 'flood-' + i, id: 1, command: 'greet', address: location.href})))
  .then(() => report({flooded: 2000}));
"""


class PageBridgeFloodTest(DesktopTest):
    """Any frame of any site can post to the bridge as often as it likes: a
    flood of wrong-key calls leaves a few lines on stderr, not one each."""

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", f"<!doctype html><iframe src='{OTHER_ORIGIN}/flood'></iframe>")
        self.servers.page("/flood", f"<!doctype html><script>{FLOOD_PAGE}</script>")
        self.shell = Shell(self.desktop)

    def tearDown(self):
        self.shell.stop()
        self.servers.close()

    def test_a_flood_of_wrong_key_calls_is_counted_not_printed(self):
        self.servers.reports.wait(flooded=2000)
        lines = [line for line in self.shell.stderr_lines() if "wrong key" in line]
        self.assertEqual(lines, [f'a page call with a wrong key was dropped; it carried "flood-{i}"'
                                 for i in range(5)])


if __name__ == "__main__":
    unittest.main()
