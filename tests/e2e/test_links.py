"""Where links go: ordinary navigation stays in the window, new windows open
only for the web application's own origin, other sites and the sign-in start
reach the system's open command (a fake xdg-open that records its arguments),
and a sign-in callback link given at launch opens the window on the callback
page. The pages report to the local servers; nothing else is peeked at.

A callback link handed to an already running shell by a later launch goes
over the single-instance socket: test_single_instance.py."""

import os
import shutil
import signal
import subprocess
import unittest

from harness import (DesktopTest, APP_ORIGIN, DESKTOP_ENTRY, OTHER_ORIGIN, PORT_APP, PORT_OTHER, REPORT_JS,
                     WAYLAND, Desktop, Shell, WebServers, wait_until)

SIGN_IN_START = "/api/auth-bridge/start?to=desktop"


def test_page(href="#", target="", actions=()):
    """The app's top page: one link covering the whole window. Each click runs
    the next action (JavaScript run from the click, so pop-ups are allowed);
    an action of None lets the click do what the link does."""
    listed = ", ".join(f"() => {{ {a} }}" if a else "null" for a in actions)
    return f"""<!doctype html><html><head><title>Links test</title><style>
html, body {{ margin: 0; height: 100%; }}
#go {{ display: block; position: fixed; inset: 0; }}
</style><script>{REPORT_JS}</script></head><body>
<a id="go" href="{href}" target="{target}">go</a>
<script>
const actions = [{listed}];
let clicks = 0;
document.getElementById('go').addEventListener('click', e => {{
  const action = actions[clicks++];
  if (action) {{ e.preventDefault(); action(); }}
  report({{page: 'top', clicked: clicks}});
}});
report({{page: 'top', href: location.href}});
</script></body></html>"""


def reporting_page(name):
    return ("<!doctype html><script>" + REPORT_JS +
            f"report({{page: '{name}', href: location.href, hash: location.hash, "
            "marker: typeof window.tarvixDesktop, opener: !!window.opener, "
            "size: [innerWidth, innerHeight]});</script>")


class LinksTest(DesktopTest):

    def setUp(self):
        self.servers = WebServers()
        for name in ("landing", "second", "sentinel", "callback"):
            self.servers.page(f"/{name}", reporting_page(name))
        self.servers.page("/auth/callback", reporting_page("callback"))
        self.opened = self.desktop.fake_opener()
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.servers.close()
        self.desktop.remove_fake_opener()

    def start(self, page, *args):
        self.servers.reports.clear()
        self.servers.requests.clear()
        self.servers.page("/", page, port=None)
        self.shell = Shell(self.desktop, *args)
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window, "the main window to be mapped")
        return window

    def click(self, window, modifier=None, clicks=1):
        self.desktop.click(window, 600, 400, modifier)
        self.servers.reports.wait(page="top", clicked=clicks)

    def other_windows(self, main):
        """Shown windows of the shell besides the main one, leaving out the
        small one WebKit shows for a moment on X11 while it starts (200 x 200)."""
        if WAYLAND:
            main = self.desktop.surface_of(main)
            return [w for w in self.desktop.windows_of(self.shell.proc.pid) if w != main]

        def large(w):
            info = self.desktop.window_info(w)
            return (info["width"] or 0) > 200 and (info["height"] or 0) > 200
        return [w for w in self.desktop.windows_of(self.shell.proc.pid) if w != main and large(w)]

    def requested(self, port, path):
        return [p for (q, p) in self.servers.requests if q == port and p.startswith(path)]

    # ---- ordinary navigation

    def test_plain_link_to_another_origin_navigates_the_window(self):
        window = self.start(test_page(href=f"{OTHER_ORIGIN}/landing"))
        self.click(window)
        landing = self.servers.reports.wait(page="landing")
        self.assertEqual(landing["received_by"], OTHER_ORIGIN)
        self.assertEqual(landing["marker"], "object", "the main window itself went there")
        self.assertEqual(self.opened(), [])

    # ---- new windows

    def test_window_open_on_the_app_origin_opens_a_second_window(self):
        window = self.start(test_page(actions=[
            "window.open('/second', '', 'width=500,height=400')"]))
        self.click(window)
        second = self.servers.reports.wait(page="second")
        self.assertEqual(second["received_by"], APP_ORIGIN)
        self.assertTrue(second["opener"], "a window of the web view, opened by the page")
        self.assertEqual(second["size"], [500, 400], "the page's view")
        popup = wait_until(lambda: self.other_windows(window), what="a second window")
        self.assertEqual(len(popup), 1)
        if not WAYLAND:
            info = self.desktop.window_info(popup[0])
            self.assertEqual((info["width"], info["height"]), (500, 400))
        self.assertEqual(self.opened(), [])

    def test_control_click_on_the_app_origin_opens_a_second_window(self):
        window = self.start(test_page(href="/second"))
        self.click(window, "ctrl")
        second = self.servers.reports.wait(page="second")
        self.assertEqual(second["received_by"], APP_ORIGIN)
        wait_until(lambda: self.other_windows(window), what="a second window")
        self.assertIsNotNone(self.servers.reports.find(page="top", clicked=1))
        self.assertEqual(self.opened(), [])

    def test_new_windows_elsewhere_reach_the_opener_once_and_open_nothing(self):
        other = f"{OTHER_ORIGIN}/landing"
        sentinel = f"{OTHER_ORIGIN}/sentinel"
        cases = [
            ("window.open", test_page(actions=[f"window.open('{other}')",
                                               f"window.open('{sentinel}')"]), None),
            ("target=_blank", test_page(href=other, target="_blank",
                                        actions=[None, f"window.open('{sentinel}')"]), None),
            ("control-click", test_page(href=other, actions=[None, f"window.open('{sentinel}')"]),
             "ctrl"),
            ("shift-click", test_page(href=other, actions=[None, f"window.open('{sentinel}')"]),
             "shift"),
            ("mailto", test_page(actions=["window.open('mailto:someone@example.com')",
                                          f"window.open('{sentinel}')"]), None),
        ]
        for name, page, modifier in cases:
            with self.subTest(name):
                self.opened = self.desktop.fake_opener()
                window = self.start(page)
                self.click(window, modifier, clicks=1)
                wait_until(self.opened, what="the opener")
                self.click(window, clicks=2)
                wait_until(lambda: len(self.opened()) == 2, what="the opener's second call")
                first = "mailto:someone@example.com" if name == "mailto" else other
                self.assertEqual(self.opened(), [[first], [sentinel]])
                self.assertEqual(self.other_windows(window), [])
                self.assertEqual(self.requested(PORT_OTHER, "/"), [], "nothing loaded the other site")
                self.assertEqual(self.shell.stderr(), "")
                self.shell.stop()
                self.shell = None

    def test_tel_opens_nothing_and_prints_nothing(self):
        sentinel = f"{OTHER_ORIGIN}/sentinel"
        window = self.start(test_page(actions=["window.open('tel:+15551234')",
                                               f"window.open('{sentinel}')"]))
        self.click(window, clicks=1)
        self.click(window, clicks=2)
        wait_until(lambda: self.opened(), what="the opener")
        self.assertEqual(self.opened(), [[sentinel]])
        self.assertEqual(self.other_windows(window), [])
        self.assertEqual(self.shell.stderr(), "")

    # ---- the sign-in start

    def test_sign_in_start_from_the_top_page_and_from_a_frame_reaches_the_opener(self):
        frame = ("<!doctype html><script>location.href = '" + SIGN_IN_START + "';</script>")
        self.servers.page("/frame", frame)
        cases = [
            ("top page", test_page(actions=[f"location.href = '{SIGN_IN_START}'",
                                            "report({page: 'top', still: location.pathname})"])),
            ("frame", test_page(actions=[
                "const f = document.createElement('iframe'); f.src = '/frame';"
                " document.body.appendChild(f)",
                "report({page: 'top', still: location.pathname})"])),
        ]
        for name, page in cases:
            with self.subTest(name):
                self.opened = self.desktop.fake_opener()
                window = self.start(page)
                self.click(window, clicks=1)
                wait_until(lambda: self.opened(), what="the opener")
                self.assertEqual(self.opened(), [[APP_ORIGIN + SIGN_IN_START]])
                self.click(window, clicks=2)
                self.assertEqual(self.servers.reports.wait(page="top", still="/")["still"], "/")
                self.assertEqual(self.requested(PORT_APP, "/api/auth-bridge/start"), [])
                self.assertEqual(self.shell.stderr(), "")
                self.shell.stop()
                self.shell = None

    def test_a_sign_in_start_on_another_site_opens_nothing(self):
        # A frame of another site makes frames of its own at a sign-in start
        # address on its own host, with no click: none of them reaches the
        # browser, while the app's own start still does.
        starts = "".join(f"<iframe src='{SIGN_IN_START}&n={n}'></iframe>" for n in range(20))
        self.servers.page("/frames", f"<!doctype html>{starts}", port=PORT_OTHER)
        page = test_page(actions=[
            f"const f = document.createElement('iframe'); f.src = '{OTHER_ORIGIN}/frames';"
            " document.body.appendChild(f)",
            f"location.href = '{OTHER_ORIGIN}{SIGN_IN_START}'",
        ])
        window = self.start(page)
        self.click(window, clicks=1)
        wait_until(lambda: len(self.requested(PORT_OTHER, "/api/auth-bridge/start")) == 20,
                   what="the frames' loads")
        self.click(window, clicks=2)
        wait_until(lambda: len(self.requested(PORT_OTHER, "/api/auth-bridge/start")) == 21,
                   what="the window's own load of the other site's start")
        self.assertEqual(self.opened(), [])
        self.assertEqual(self.shell.stderr(), "")

    def test_a_flood_of_sign_in_starts_reaches_the_browser_once(self):
        # A frame of another site inside the app's page makes frames at the
        # app's own start address and then moves the top page there, with no
        # click of the user's: the browser sees one start, not fifty-one.
        # The user's next click lets one more through.
        start = APP_ORIGIN + SIGN_IN_START
        flood = "".join(f"<iframe src='{start}&n={n}'></iframe>" for n in range(50))
        self.servers.page("/flood", f"""<!doctype html><script>{REPORT_JS}</script>{flood}
<script>try {{ top.location = '{start}&n=top'; }} catch (e) {{}}
report({{page: 'flood', done: true}});</script>""", port=PORT_OTHER)
        page = test_page(actions=[
            f"const f = document.createElement('iframe'); f.src = '{OTHER_ORIGIN}/flood';"
            " document.body.appendChild(f)",
            f"location.href = '{SIGN_IN_START}'",
        ])
        window = self.start(page)
        self.click(window, clicks=1)
        self.servers.reports.wait(page="flood", done=True)
        wait_until(lambda: self.opened(), what="the opener")
        # Whatever else the flood asked for has been decided by now: the
        # frame reported after it asked.
        self.assertEqual(len(self.opened()), 1, self.opened())
        self.assertTrue(self.opened()[0][0].startswith(start))
        self.click(window, clicks=2)
        wait_until(lambda: len(self.opened()) == 2, what="the user's own start")
        self.assertEqual(self.opened()[1], [start])
        self.assertEqual(self.requested(PORT_APP, "/api/auth-bridge/start"), [])
        self.assertEqual(self.shell.stderr(), "")

    def test_the_start_as_the_server_reads_it_and_in_a_new_window_reaches_the_browser(self):
        # An escaped letter in the path, the host written fully qualified, a
        # link that opens a new window: each is the app's sign-in start to
        # the server, so each goes to the browser and never loads in a window.
        cases = [
            ("escaped letter", "/api/auth-bridge/%73tart?to=desktop", "", False),
            ("new window", SIGN_IN_START, "_blank", True),
        ]
        for name, href, target, whole in cases:
            with self.subTest(name):
                self.opened = self.desktop.fake_opener()
                window = self.start(test_page(href=href, target=target,
                                              actions=[None, "report({page: 'top', "
                                                             "still: location.pathname})"]))
                self.click(window, clicks=1)
                wait_until(lambda: self.opened(), what="the opener")
                self.assertEqual(self.opened(), [[APP_ORIGIN + href if not whole
                                                  else APP_ORIGIN + SIGN_IN_START]])
                self.click(window, clicks=2)
                self.servers.reports.wait(page="top", still="/")
                self.assertEqual(self.requested(PORT_APP, "/api/auth-bridge/"), [])
                self.assertEqual(self.other_windows(window), [])
                self.shell.stop()
                self.shell = None

    # ---- addresses the web view cannot show

    def test_mail_links_reach_the_mail_program_and_the_window_keeps_its_page(self):
        # A plain link to mailto or tel, clicked: the default handler gets it.
        # A custom scheme or a file: nothing, and the page stays.
        cases = [
            ("mailto", "mailto:someone@example.com?subject=Hi", True),
            ("tel", "tel:+15551234", True),
            ("custom scheme", "zoommtg://join?confno=1", False),
            ("file", "file:///etc/hostname", False),
        ]
        for name, href, handed in cases:
            with self.subTest(name):
                self.opened = self.desktop.fake_opener()
                window = self.start(test_page(href=href, actions=[
                    None, "report({page: 'top', still: location.href})"]))
                self.click(window, clicks=1)
                if handed:
                    wait_until(lambda: self.opened(), what="the opener")
                self.click(window, clicks=2)
                self.servers.reports.wait(page="top", still=APP_ORIGIN + "/")
                self.assertEqual(self.opened(), [[href]] if handed else [])
                loads = [r for r in self.servers.reports.all() if "href" in r]
                self.assertEqual(len(loads), 1, "the page was not loaded again")
                self.assertEqual(self.shell.stderr(), "")
                self.shell.stop()
                self.shell = None

    def test_a_failing_opener_gives_exactly_one_line(self):
        self.opened = self.desktop.fake_opener(exit_status=1)
        window = self.start(test_page(actions=[f"location.href = '{SIGN_IN_START}'",
                                               "report({page: 'top', still: location.pathname})"]))
        self.click(window, clicks=1)
        wait_until(lambda: self.opened(), what="the opener")
        self.click(window, clicks=2)
        self.servers.reports.wait(page="top", still="/")
        self.assertEqual(self.shell.stderr(),
                         f"could not open {APP_ORIGIN}{SIGN_IN_START} in the browser: "
                         "xdg-open exited with status 1\n")

    # ---- a callback link at launch

    def test_callback_link_at_launch_opens_the_callback_page(self):
        self.servers.page("/", test_page())
        link = "com.tarvix.desktop://auth/callback#t=1&state=a%20b"
        self.shell = Shell(self.desktop, link)
        page = self.servers.reports.wait(page="callback")
        self.assertEqual(page["href"], f"{APP_ORIGIN}/auth/callback#t=1&state=a%20b")
        self.assertEqual(page["hash"], "#t=1&state=a%20b")
        self.assertEqual(page["marker"], "object")
        self.assertIsNone(self.servers.reports.find(page="top"), "the start page was not loaded")

    def test_malformed_callback_link_at_launch_opens_the_app(self):
        self.servers.page("/", test_page())
        self.shell = Shell(self.desktop, "com.tarvix.desktop://auth/callback?x=1#t=1")
        self.servers.reports.wait(page="top", href=APP_ORIGIN + "/")
        self.assertIsNone(self.servers.reports.find(page="callback"))


BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec={exec} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
"""


@unittest.skipUnless(shutil.which("xdg-mime") and os.path.exists("/usr/bin/xdg-open"),
                     "xdg-utils is not installed")
class BrowserInTheForegroundTest(DesktopTest):
    """The real xdg-open on a desktop it does not know (no XDG_CURRENT_DESKTOP:
    sway, i3 and openbox sessions look so) runs the browser in the foreground
    and waits for it. The browser here is the worst of them: it was not
    running, and it keeps running. The shell waits for neither."""

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/auth/callback", reporting_page("callback"))
        self.desktop.remove_fake_opener()
        env = self.desktop.env()
        self.record = os.path.join(self.desktop.dir, "browser-opened")
        browser = os.path.join(self.desktop.home, "bin", "stand-in-browser")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.record}'\nexec sleep 600\n")
        os.chmod(browser, 0o755)
        applications = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "stand-in-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY.format(exec=browser))
        for scheme in ("http", "https"):
            subprocess.run(["xdg-mime", "default", "stand-in-browser.desktop",
                            f"x-scheme-handler/{scheme}"], env=env, check=True)
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.servers.close()

    def test_the_window_stays_responsive_and_a_callback_is_applied(self):
        self.servers.page("/", test_page(actions=[f"location.href = '{SIGN_IN_START}'", None]))
        env = self.desktop.env()
        env.pop("XDG_CURRENT_DESKTOP", None)
        self.shell = Shell(self.desktop, env=env)
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window, "the main window to be mapped")
        self.desktop.click(window, 600, 400)
        self.servers.reports.wait(page="top", clicked=1)
        wait_until(lambda: os.path.exists(self.record), what="the browser to start")
        with open(self.record) as f:
            self.assertEqual(f.read(), APP_ORIGIN + SIGN_IN_START + "\n")

        # The browser still runs; the window answers clicks, and a sign-in
        # callback handed over by a later launch is applied.
        self.desktop.click(window, 600, 400)
        self.servers.reports.wait(page="top", clicked=2)
        again = self.desktop.launch_again("com.tarvix.desktop://auth/callback#t=2", env=env)
        self.assertEqual(again.returncode, 0, again.stderr)
        page = self.servers.reports.wait(page="callback")
        self.assertEqual(page["hash"], "#t=2")
        self.assertEqual(self.shell.stderr(), "")


@unittest.skipUnless(shutil.which("xdg-mime") and os.path.exists("/usr/bin/xdg-open"),
                     "xdg-utils is not installed")
class SchemeHandlerRoundTripTest(unittest.TestCase):
    """The real xdg-open, with our .desktop file registered by xdg-mime in a
    temporary XDG_DATA_HOME, starts the shell on the callback page."""

    def setUp(self):
        self.desktop = Desktop()
        self.servers = WebServers()
        self.servers.page("/", test_page())
        self.servers.page("/auth/callback", reporting_page("callback"))
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        self.servers.close()
        self.desktop.close()

    def test_xdg_open_launches_the_shell_on_the_callback_page(self):
        env = self.desktop.env()
        applications = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        shutil.copy(DESKTOP_ENTRY, applications)
        subprocess.run(["xdg-mime", "default", "tarvix-desktop.desktop",
                        "x-scheme-handler/com.tarvix.desktop"], env=env, check=True)
        query = subprocess.run(["xdg-mime", "query", "default",
                                "x-scheme-handler/com.tarvix.desktop"],
                               env=env, check=True, capture_output=True, text=True)
        self.assertEqual(query.stdout.strip(), "tarvix-desktop.desktop")

        self.proc = subprocess.Popen(["/usr/bin/xdg-open", "com.tarvix.desktop://auth/callback#t=1"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        page = self.servers.reports.wait(page="callback")
        self.assertEqual(page["href"], f"{APP_ORIGIN}/auth/callback#t=1")
        self.assertEqual(page["marker"], "object")


if __name__ == "__main__":
    unittest.main()
