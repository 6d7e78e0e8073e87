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
                     wait_until)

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


def descendants(pid):
    """(pid, name, parent) of every process below pid."""
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        table[int(entry)] = (name, parent)
    found, frontier = [], [pid]
    while frontier:
        top = frontier.pop()
        for child, (name, parent) in table.items():
            if parent == top:
                found.append((child, name, parent))
                frontier.append(child)
    return found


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
        def web_processes():
            tree = descendants(self.shell.proc.pid)
            names = {pid: name for pid, name, _ in tree}
            return [(pid, parent) for pid, name, parent in tree if name == "WebKitWebProces"
                    ] and (tree, names)
        tree, names = wait_until(web_processes, what="a web process")
        web = [(pid, parent) for pid, name, parent in tree if name == "WebKitWebProces"]
        for pid, parent in web:
            self.assertEqual(names.get(parent), "bwrap", tree)


if __name__ == "__main__":
    unittest.main()
