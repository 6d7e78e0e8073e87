"""The tray icon in a real tray host: the XFCE panel's status tray
(xfce4-panel's systray plugin, which is also the StatusNotifierWatcher), on
the test's X display and session bus. The icon shows in the panel, a left
click on it brings the hidden window, and its menu, opened with the right
button, holds "Open Tarvix", "Open at login" and "Quit Tarvix" in that order:
the keyboard walks the menu the panel drew from ours and each entry does its
own thing."""

import os
import subprocess
import unittest

from harness import Desktop, Shell, TrayHost, WebServers, wait_until, x11_only

# A top panel 32 pixels high holding the status tray alone.
PANEL_CHANNEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
PANEL_AREA = (0, 0, 1920, 40)
# Where the menu drops down below the icon; the bare root window is black,
# and the main window, centred, is far to the right of it.
MENU_AREA = (0, 40, 300, 100)


@x11_only("XFCE's panel is an X11 program; the tray is a D-Bus matter, which test_tray "
          "tests on Wayland with its own host")
class XfcePanelTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        channels = os.path.join(self.desktop.home, ".config", "xfce4", "xfconf",
                                "xfce-perchannel-xml")
        os.makedirs(channels)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CHANNEL)
        self.servers = WebServers()
        self.servers.page("/", "<!doctype html><title>Tarvix test page</title>")
        self.panel = subprocess.Popen(["xfce4-panel", "--disable-wm-check"],
                                      env=self.desktop.env(), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.host = TrayHost(self.desktop)  # only looks: the panel is the watcher
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.host.close()
        self.panel.terminate()
        self.panel.wait(10)
        self.servers.close()
        self.desktop.close()

    def mapped(self, window):
        return self.desktop.mapped(window)

    def choose(self, icon, keys):
        """Opens the icon's menu with the right button and picks an entry
        with the keyboard."""
        wait_until(lambda: self.host.lit(MENU_AREA) == 0, what="no menu open")
        subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "3"],
                       env=self.desktop.env(), check=True)
        wait_until(lambda: self.host.lit(MENU_AREA) > 1000, what="the panel to show our menu")
        subprocess.run(["xdotool", "key", *keys, "Return"], env=self.desktop.env(), check=True)

    def test_icon_shows_in_the_panel_and_answers_clicks(self):
        wait_until(lambda: self.host.has_owner("org.kde.StatusNotifierWatcher"),
                   what="the panel's status tray")
        self.assertIsNone(self.host.find_colour(PANEL_AREA), "no icon of ours yet")
        self.shell = Shell(self.desktop, "--autostart")
        icon = wait_until(lambda: self.host.find_colour(PANEL_AREA),
                          what="our icon in the panel")
        window = self.desktop.main_window()
        self.assertFalse(self.mapped(window))

        # A left click on the icon.
        subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "1"],
                       env=self.desktop.env(), check=True)
        wait_until(lambda: self.mapped(window), what="a left click to map the window")
        self.desktop.close_window(window)
        wait_until(lambda: not self.mapped(window), what="the window to hide")

        # The menu: first "Open Tarvix", then "Open at login", a separator,
        # and last "Quit Tarvix".
        self.choose(icon, ["Down"])
        wait_until(lambda: self.mapped(window), what="the first entry to open the window")
        entry = os.path.join(self.desktop.home, ".config", "autostart", "Tarvix.desktop")
        self.assertFalse(os.path.exists(entry))
        self.choose(icon, ["Down", "Down"])
        wait_until(lambda: os.path.exists(entry), what="the second entry to switch login start on")
        self.choose(icon, ["Up"])
        self.assertEqual(self.shell.wait(), 0, "the last entry quits")
        self.assertEqual(self.shell.stderr(), "")


if __name__ == "__main__":
    unittest.main()
