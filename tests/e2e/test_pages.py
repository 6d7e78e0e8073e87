"""What a page may do in its window, as in a browser's app window: save
files, notify, print, zoom, go back, close its window, open pop-ups, and keep
its user's unsaved work when the user quits. The pages report to the local
servers; downloads are files in the home; notifications reach a stand-in
notification server on the session bus."""

import base64
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import (APP_ORIGIN, assert_sandboxed, descendants, DragSource, OTHER_ORIGIN, PORT_OTHER,
                     REPORT_JS, WAYLAND, Desktop, DesktopTest, Shell, TrayHost, WebServers,
                     skip_on_wayland, wait_until)


def clicking_page(actions=(), title="Pages test", head=""):
    """The app's page: one area covering the window. Each click runs the next
    action (JavaScript run from the click, so it counts as the user's)."""
    listed = ", ".join(f"async () => {{ {a} }}" for a in actions)
    return f"""<!doctype html><html><head><title>{title}</title><style>
html, body {{ margin: 0; height: 100%; }}
#area {{ position: fixed; inset: 0; }}
</style><script>{REPORT_JS}</script>{head}</head><body><div id="area"></div>
<script>
const actions = [{listed}];
let clicks = 0;
document.getElementById('area').addEventListener('click', async () => {{
  const action = actions[clicks++];
  try {{ if (action) await action(); }}
  catch (e) {{ report({{page: 'top', failed: String(e)}}); }}
  report({{page: 'top', clicked: clicks}});
}});
report({{page: 'top', href: location.href, width: innerWidth}});
</script></body></html>"""


def download(href, name=None):
    """A click's action that downloads `href` through a link, as pages do."""
    named = f"a.download = {name!r};" if name is not None else ""
    return (f"const a = document.createElement('a'); a.href = {href}; {named}"
            " document.body.appendChild(a); a.click(); a.remove();")


# The drop page's parts, in its 1200 x 800 window: the drop zone fills the
# left half; a box the page lets the user drag lies in the right half.
DROP_ZONE = (0, 0, 600, 800)
OUTSIDE_THE_ZONE = (650, 300, 500, 450)
PAGES_OWN_BOX = (900, 150)


def dropping_page(secret):
    """The app's page with a drop zone, as web apps take uploads: it accepts
    the drag, and a drop's files it reads and reports (name, size, type,
    bytes in Base64, the types of the drop). Its box, dragged, carries a
    file: address of `secret`, as a page may write. A click reports."""
    return f"""<!doctype html><html><head><title>Drop test</title><style>
html, body {{ margin: 0; height: 100%; }}
#zone {{ position: fixed; left: 0; top: 0; width: 600px; height: 100%; background: #cec; }}
#box {{ position: fixed; left: 850px; top: 100px; width: 100px; height: 100px; background: #ccf; }}
</style><script>{REPORT_JS}</script></head><body><div id="zone">Drop files here</div>
<div id="box" draggable="true">Drag me</div>
<script>
const zone = document.getElementById('zone');
zone.addEventListener('dragover', e => e.preventDefault());
zone.addEventListener('drop', async e => {{
  e.preventDefault();
  const dropped = [];
  for (const file of e.dataTransfer.files) {{
    const bytes = new Uint8Array(await file.arrayBuffer());
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    dropped.push({{name: file.name, size: file.size, type: file.type, base64: btoa(text),
                  modified: file.lastModified}});
  }}
  report({{page: 'top', dropped, types: Array.from(e.dataTransfer.types)}});
}});
document.getElementById('box').addEventListener('dragstart', e => {{
  e.dataTransfer.setData('text/uri-list', 'file://{secret}');
  e.dataTransfer.setData('text/plain', 'file://{secret}');
}});
let clicks = 0;
document.addEventListener('click', () => report({{page: 'top', clicked: ++clicks}}));
report({{page: 'top', href: location.href}});
</script></body></html>"""


def files_in(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class PagesTest(DesktopTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host = TrayHost(cls.desktop)
        cls.host.own_notifications()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        super().tearDownClass()

    def setUp(self):
        self.servers = WebServers()
        self.opened = self.desktop.fake_opener()
        self.shell = None
        self.downloads = os.path.join(self.desktop.home, "Downloads")
        shutil.rmtree(self.downloads, ignore_errors=True)
        self.seen = len(self.host.notifications())

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.servers.close()
        self.desktop.remove_fake_opener()

    def start(self, page, env=None):
        self.servers.reports.clear()
        self.servers.page("/", page)
        self.shell = Shell(self.desktop, env=env)
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window, "the main window to be mapped")
        return window

    def click(self, window, clicks):
        self.desktop.click(window, 600, 400)
        self.servers.reports.wait(page="top", clicked=clicks)

    def dropped(self):
        """The page's report of a drop, once it comes."""
        return wait_until(lambda: next((r for r in self.servers.reports.all() if "dropped" in r),
                                       None), what="the page's drop")

    def new_notifications(self, count):
        return self.host.wait_notifications(self.seen + count)[self.seen:]

    # ---- downloads

    def test_downloads_land_whole_under_names_that_take_no_files_place(self):
        os.makedirs(self.downloads, exist_ok=True)
        mine = os.path.join(self.downloads, "export.csv")
        with open(mine, "w") as f:
            f.write("the user's own file\n")
        attachment = {"Content-Disposition": 'attachment; filename="report.pdf"'}
        self.servers.file("/files/report", b"%PDF-1.4 report", "application/pdf",
                          headers=attachment)
        self.servers.file("/files/archive.zip", b"PK\x03\x04 archive", "application/zip")
        self.servers.file("/files/sneaky", b"sneaky", "text/plain",
                          headers={"Content-Disposition":
                                   'attachment; filename="../../.profile"'})
        cases = [
            # (the click, the file it must make, its bytes)
            (download("URL.createObjectURL(new Blob(['a,b\\n']))", "export.csv"),
             "export (1).csv", b"a,b\n"),
            ("location.href = '/files/report'", "report.pdf", b"%PDF-1.4 report"),
            ("location.href = '/files/report'", "report (1).pdf", b"%PDF-1.4 report"),
            # A type the view cannot show is saved, not dropped.
            ("location.href = '/files/archive.zip'", "archive.zip", b"PK\x03\x04 archive"),
            (download("'data:text/plain,hello'", "notes.txt"), "notes.txt", b"hello"),
        ]
        window = self.start(clicking_page([c[0] for c in cases] +
                                          ["location.href = '/files/sneaky'"]))
        for n, (_, name, data) in enumerate(cases, start=1):
            with self.subTest(name):
                self.click(window, n)
                path = os.path.join(self.downloads, name)
                wait_until(lambda: os.path.exists(path), what=f"{name} to be saved")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        # A name that climbs out of the folder or hides stays inside it, seen.
        before = set(files_in(self.downloads))
        self.click(window, len(cases) + 1)
        wait_until(lambda: set(files_in(self.downloads)) - before - {"sneaky.part"},
                   what="the last download")
        added = set(files_in(self.downloads)) - before
        self.assertEqual(len(added), 1, added)
        self.assertFalse(next(iter(added)).startswith("."), added)
        self.assertFalse(os.path.exists(os.path.join(self.desktop.home, ".profile")))
        with open(mine) as f:
            self.assertEqual(f.read(), "the user's own file\n")
        self.assertEqual([n for n in files_in(self.downloads) if n.endswith(".part")], [])
        told = self.new_notifications(len(cases) + 1)
        for notice, (_, name, _) in zip(told, cases):
            self.assertEqual((notice["app_name"], notice["summary"], notice["body"]),
                             ("Tarvix", "Download complete", name))
            self.assertEqual(notice["actions"][::2], ["default", "open", "show"])
            self.assertIsNotNone(notice["image"], "the app's icon")
            self.assertEqual(notice["desktop_entry"], "tarvix-desktop")
        self.assertEqual(self.shell.stderr(), "")

    def test_a_download_cut_off_leaves_nothing_and_says_so(self):
        data = os.urandom(4 << 20)
        self.servers.cut("/files/big.bin", data, after=1 << 20)
        window = self.start(clicking_page(["location.href = '/files/big.bin'"]))
        self.click(window, 1)
        notice = self.new_notifications(1)[0]
        self.assertEqual(notice["summary"], "Download failed")
        self.assertTrue(notice["body"].startswith("big.bin: "), notice["body"])
        self.assertEqual(files_in(self.downloads), [])

    def test_quitting_during_a_download_leaves_no_part_of_it(self):
        data = os.urandom(4 << 20)
        self.servers.cut("/files/slow.bin", data, after=1 << 20, stall=30)
        window = self.start(clicking_page(["location.href = '/files/slow.bin'"]))
        self.click(window, 1)
        partial = os.path.join(self.downloads, "slow.bin.part")
        wait_until(lambda: os.path.exists(partial), what="the download to be under way")
        self.desktop.press(window, "ctrl+q")
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(files_in(self.downloads), [])
        self.assertEqual(len(self.host.notifications()), self.seen, "no failure to tell")

    def test_downloads_go_where_the_users_dirs_say_told_in_the_users_language(self):
        config = os.path.join(self.desktop.home, ".config")
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/ダウンロード"\n')
        try:
            window = self.start(clicking_page([download("'data:text/plain,konnichiwa'", "a.txt")]),
                                env=self.desktop.env(LANGUAGE="ja_JP"))
            self.click(window, 1)
            path = os.path.join(self.desktop.home, "ダウンロード", "a.txt")
            wait_until(lambda: os.path.exists(path), what="the file in the user's folder")
            self.assertEqual(files_in(self.downloads), [])
            notice = self.new_notifications(1)[0]
            self.assertEqual((notice["summary"], notice["actions"][1::2]),
                             ("ダウンロードが完了しました", ["開く", "開く", "フォルダに表示"]))
        finally:
            os.remove(os.path.join(config, "user-dirs.dirs"))

    # ---- notifications

    def test_the_apps_own_pages_notify_and_a_click_brings_the_window_back(self):
        window = self.start(clicking_page([
            "const perm = Notification.permission;"
            " const asked = await Notification.requestPermission();"
            " const query = (await navigator.permissions.query({name: 'notifications'})).state;"
            " report({page: 'top', perm, asked, query});"
            " const n = new Notification('Hello', {body: 'From the page'});"
            " n.onclick = () => report({page: 'top', notification: 'clicked'});",
        ]))
        self.click(window, 1)
        state = self.servers.reports.wait(page="top", asked="granted")
        self.assertEqual((state["perm"], state["query"]), ("granted", "granted"))
        notice = self.new_notifications(1)[0]
        self.assertEqual((notice["app_name"], notice["summary"], notice["body"]),
                         ("Tarvix", "Hello", "From the page"))
        self.assertIsNotNone(notice["image"], "the app's icon")
        self.assertIn("default", notice["actions"])
        # Hidden, then the notification clicked: the window comes back and the
        # page hears of it.
        self.desktop.close_window(window)
        self.desktop.wait_hidden(window)
        self.host.invoke(notice["id"], "default")
        self.servers.reports.wait(page="top", notification="clicked")
        self.desktop.wait_mapped(window, "the window to come back")
        self.assertEqual(self.shell.stderr(), "")

    def test_other_sites_may_not_notify(self):
        # Asked, the permission is refused at once, with no prompt; WebKit
        # keeps no refusal, so the page reads "default" before and after.
        other = """<!doctype html><script>""" + REPORT_JS + """
(async () => {
  const perm = Notification.permission;
  const asked = await Notification.requestPermission();
  try { new Notification('Elsewhere'); } catch (e) {}
  report({page: 'other', perm, asked, after: Notification.permission});
})();</script>"""
        self.servers.page("/other", other, port=PORT_OTHER)
        window = self.start(clicking_page([f"location.href = '{OTHER_ORIGIN}/other'"]))
        self.desktop.click(window, 600, 400)
        elsewhere = self.servers.reports.wait(page="other")
        self.assertEqual((elsewhere["perm"], elsewhere["asked"], elsewhere["after"]),
                         ("default", "denied", "default"))
        time.sleep(0.5)
        self.assertEqual(len(self.host.notifications()), self.seen)
        self.assertEqual(self.shell.stderr(), "")

    # ---- the page's process

    def test_the_page_comes_back_when_its_process_ends(self):
        window = self.start(clicking_page())
        for shown in (True, False):
            with self.subTest("shown" if shown else "hidden"):
                if not shown:
                    self.desktop.close_window(window)
                    self.desktop.wait_hidden(window)
                    # Run for a while since it came back: it comes back at
                    # once again (a page that ends as it loads waits).
                    time.sleep(10.5)
                self.servers.reports.clear()
                web = [pid for pid, name, _ in descendants(self.shell.proc.pid)
                       if name.startswith("WebKitWebProces")]
                self.assertTrue(web, "a web process")
                for pid in web:
                    os.kill(pid, signal.SIGKILL)
                self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        self.assertTrue(self.shell.alive())
        said = [line for line in self.shell.stderr_lines() if line.startswith("the page's")]
        self.assertEqual(said,
                         ["the page's process crashed or was killed; loading the page again"] * 2)

    def test_a_page_that_stops_answering_is_reloaded_by_f5_or_from_the_dialog(self):
        window = self.start(clicking_page(["while (true) {}", "while (true) {}"]))
        # F5: the page's process goes, and the page comes back in a new one.
        # (WebKit calls a page unresponsive after some 3 s without an answer.)
        self.desktop.click(window, 600, 400)
        time.sleep(4)
        self.servers.reports.clear()
        if WAYLAND:
            subprocess.run(["xdotool", "key", "F5"], env=self.desktop._x_env(), check=True)
        else:
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window), "key", "F5"],
                           env=self.desktop._x_env(), check=True)
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        # Left alone, shown: after a few seconds the user is asked; Reload is
        # the default answer.
        before = set(self.desktop.windows_of(self.shell.proc.pid))
        self.desktop.click(window, 600, 400)
        self.servers.reports.clear()
        wait_until(lambda: set(self.desktop.windows_of(self.shell.proc.pid)) - before,
                   what="the Wait or Reload dialog")
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Return"], env=self.desktop._x_env(), check=True)
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        self.assertTrue(self.shell.alive())

    # ---- keys, the mouse's side buttons, closing

    def test_back_and_forward_by_keys_and_mouse_buttons(self):
        second = clicking_page(title="Second").replace("page: 'top'", "page: 'second'")
        self.servers.page("/second", second)
        window = self.start(clicking_page(["location.href = '/second'"]))
        self.click(window, 1)
        self.servers.reports.wait(page="second")
        steps = [("alt+Left", "top"), ("alt+Right", "second")]
        for keys, page in steps:
            with self.subTest(keys):
                self.servers.reports.clear()
                self.desktop.press(window, keys)
                wait_until(lambda: any(r.get("page") == page and "href" in r
                                       for r in self.servers.reports.all()),
                           what=f"the {page} page again")
        # The mouse's back button (8): a click with it.
        self.servers.reports.clear()
        self.desktop.click(window, 600, 400, button=8)

        wait_until(lambda: any(r.get("page") == "top" and "href" in r
                               for r in self.servers.reports.all()), what="back by the mouse")

    def test_window_close_from_the_page_hides_the_window(self):
        window = self.start(clicking_page(["window.close()"]))
        self.desktop.click(window, 600, 400)
        self.desktop.wait_hidden(window, "the window to be hidden")
        self.assertTrue(self.shell.alive())

    def test_zoom_keys_and_the_zoom_kept_for_the_next_start(self):
        page = clicking_page(head="<script>addEventListener('resize', () =>"
                                  " report({page: 'top', resized: innerWidth}))</script>")
        window = self.start(page)
        first = self.servers.reports.wait(page="top", received_by=APP_ORIGIN)["width"]
        self.desktop.press(window, "ctrl+plus")
        zoomed = wait_until(lambda: [r["resized"] for r in self.servers.reports.all()
                                     if "resized" in r], what="the page zoomed")[-1]
        self.assertLess(zoomed, first)
        self.assertEqual(self.shell.terminate(), 0)
        window = self.start(page)
        again = self.servers.reports.wait(page="top", received_by=APP_ORIGIN)["width"]
        self.assertEqual(again, zoomed, "the next start has the same zoom")
        self.desktop.press(window, "ctrl+0")
        wait_until(lambda: any(r.get("resized") == first for r in self.servers.reports.all()),
                   what="the zoom reset")

    # ---- dropped files

    def test_files_dropped_on_a_drop_zone_reach_the_page(self):
        folder = os.path.join(self.desktop.home, "Documents")
        os.makedirs(folder, exist_ok=True)
        files = {"Résumé 2024.txt": "Dear reader,\nplease find…\n".encode(),
                 "scan.bin": bytes(range(256)) * 40 + os.urandom(1000)}
        changed = 1704164645  # 2024-01-02, 03:04:05 UTC
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(folder, name), (changed, changed))
        window = self.start(dropping_page(os.path.join(folder, "none")))
        assert_sandboxed(self, self.shell)
        source = DragSource(self.desktop, [os.path.join(folder, n) for n in files])
        self.addCleanup(source.close)
        self.desktop.drag(source, window, DROP_ZONE)
        drop = self.dropped()
        self.assertIn("Files", drop["types"])
        self.assertEqual([(f["name"], f["size"], base64.b64decode(f["base64"]), f["modified"])
                          for f in drop["dropped"]],
                         [(name, len(data), data, changed * 1000) for name, data in files.items()])
        self.assertEqual(drop["dropped"][0]["type"], "text/plain")
        # Outside the zone: the page does not take the drop, and stays.
        self.servers.reports.clear()
        self.desktop.drag(source, window, OUTSIDE_THE_ZONE)
        time.sleep(2)
        self.desktop.click(window, *OUTSIDE_THE_ZONE[:2])
        self.servers.reports.wait(page="top", clicked=1)
        self.assertEqual([r for r in self.servers.reports.all() if "clicked" not in r], [],
                         "no drop, no new page")

    def test_pop_ups_take_dropped_files_too(self):
        path = os.path.join(self.desktop.home, "note.txt")
        with open(path, "w") as f:
            f.write("for the pop-up\n")
        self.servers.page("/drop", dropping_page(path + ".none"))
        window = self.start(clicking_page(["window.open('/drop', '', 'width=700,height=600')"]))
        self.click(window, 1)
        popup = wait_until(lambda: self.desktop.windows_named("Drop test"),
                           what="the pop-up")[0]
        source = DragSource(self.desktop, [path])
        self.addCleanup(source.close)
        self.desktop.drag(source, popup, (0, 0, 600, 600))
        dropped = self.dropped()["dropped"]
        self.assertEqual([(f["name"], base64.b64decode(f["base64"])) for f in dropped],
                         [("note.txt", b"for the pop-up\n")])

    def test_a_pages_own_drag_gets_no_files(self):
        # A page may write a file: address into its own drag; dropped back
        # on itself it is the page's word, not the user's file.
        secret = os.path.join(self.desktop.home, "secret.txt")
        with open(secret, "w") as f:
            f.write("not for the page\n")
        window = self.start(dropping_page(secret))
        self.desktop.drag_within(window, PAGES_OWN_BOX, (300, 400))
        drop = self.dropped()
        self.assertEqual(drop["dropped"], [])

    # ---- pop-ups

    def test_pop_ups_open_over_the_window_with_their_pages_title(self):
        self.servers.page("/popup", "<!doctype html><title>A pop-up</title><script>" + REPORT_JS +
                          "report({page: 'popup'});</script>")
        window = self.start(clicking_page(["window.open('/popup', '', 'width=500,height=400')"]))
        self.click(window, 1)
        self.servers.reports.wait(page="popup")
        popup = wait_until(lambda: self.desktop.windows_named("A pop-up"),
                           what="the pop-up titled by its page")[0]
        if WAYLAND:
            return
        out = self.desktop.x(["xprop", "-id", str(popup), "WM_TRANSIENT_FOR"])
        self.assertIn(hex(window), out, "the pop-up belongs to the main window")
        main, own = self.desktop.window_info(window), self.desktop.window_info(popup)
        centre = (own["x"] + own["width"] // 2, own["y"] + own["height"] // 2)
        self.assertTrue(main["x"] <= centre[0] <= main["x"] + main["width"] and
                        main["y"] <= centre[1] <= main["y"] + main["height"],
                        f"the pop-up {own} over the window {main}")

    # ---- print

    def test_control_p_prints_the_page(self):
        # The printer list has GTK's print-to-file printer only (no print
        # server here); the user picks it and prints. It writes output.pdf
        # in the user's documents folder.
        config = os.path.join(self.desktop.home, ".config", "user-dirs.dirs")
        with open(config, "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self.addCleanup(os.remove, config)
        documents = os.path.join(self.desktop.home, "Documents")
        os.makedirs(documents, exist_ok=True)
        window = self.start(clicking_page().replace(
            '<div id="area"></div>', '<div id="area">Quarterly report</div>'))
        before = set(self.desktop.windows_of(self.shell.proc.pid))
        self.desktop.press(window, "ctrl+p")
        dialog = wait_until(lambda: set(self.desktop.windows_of(self.shell.proc.pid)) - before,
                            what="the print dialog")
        time.sleep(1)
        for key in ("Down", "Return"):
            subprocess.run(["xdotool", "key", key], env=self.desktop._x_env(), check=True)
            time.sleep(0.3)
        output = os.path.join(documents, "output.pdf")
        wait_until(lambda: os.path.exists(output) and os.path.getsize(output) > 0,
                   what=f"the printed file (dialog {dialog})")
        wait_until(lambda: "Quarterly report" in subprocess.run(
            ["pdftotext", output, "-"], capture_output=True, text=True).stdout,
            what="the page's text in the printed file")

    # ---- quitting with unsaved work

    def test_quit_asks_a_page_with_unsaved_work_first(self):
        armed = ("addEventListener('beforeunload', e => { e.preventDefault();"
                 " e.returnValue = ''; }); report({page: 'top', armed: true});")
        window = self.start(clicking_page([armed, "report({page: 'top', still: true})"]))
        self.click(window, 1)
        before = set(self.desktop.windows_of(self.shell.proc.pid))
        # Stay: the quit is off, the page is as it was.
        self.desktop.press(window, "ctrl+q")
        wait_until(lambda: set(self.desktop.windows_of(self.shell.proc.pid)) - before,
                   what="the page's prompt")
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Escape"], env=self.desktop._x_env(), check=True)
        wait_until(lambda: set(self.desktop.windows_of(self.shell.proc.pid)) <= before,
                   what="the prompt to go")
        self.assertTrue(self.shell.alive())
        self.click(window, 2)
        self.servers.reports.wait(page="top", still=True)
        # Leave: the quit goes on as ever, the window state saved.
        state = os.path.join(self.desktop.config_dir, ".window-state.json")
        if os.path.exists(state):
            os.remove(state)
        self.desktop.press(window, "ctrl+q")
        wait_until(lambda: set(self.desktop.windows_of(self.shell.proc.pid)) - before,
                   what="the page's prompt again")
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "alt+l"], env=self.desktop._x_env(), check=True)
        self.assertEqual(self.shell.wait(), 0)
        self.assertTrue(os.path.exists(state))

    def test_a_page_that_does_not_answer_does_not_hold_the_quit(self):
        window = self.start(clicking_page([
            "addEventListener('beforeunload', () => { while (true) {} });"]))
        self.click(window, 1)
        self.desktop.press(window, "ctrl+q")
        self.assertEqual(self.shell.wait(), 0)

    def test_the_sessions_end_asks_nothing(self):
        armed = ("addEventListener('beforeunload', e => { e.preventDefault();"
                 " e.returnValue = ''; });")
        window = self.start(clicking_page([armed]))
        self.click(window, 1)
        self.assertEqual(self.shell.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
