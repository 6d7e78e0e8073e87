// Start at login: the two entry texts, the reading of an entry the user may
// have switched off, and the switch itself on a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "desktop/login_start.hpp"
#include "update_support.hpp"

namespace tarvix::desktop {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Builds the entry that most tests start from, with the program path as the sole variable. The
// name matters beyond display: it becomes the agent's Label and the stem of the .desktop file
// name, so changing it here moves the paths expected further down.
LoginEntry entry_for(std::filesystem::path program) {
  return {.name = "Tarvix",
          .program = std::move(program),
          .argument = "--autostart",
          .icon = "tarvix-desktop"};
}

// The text ends right after </plist> with no newline, and the program and its argument are
// separate string elements, so a path with blanks needs no quoting here, unlike in the Exec line.
TEST(LoginStart, LaunchAgentPlistIsByteExact) {
  EXPECT_EQ(launch_agent_plist(entry_for("/Applications/Tarvix.app/Contents/MacOS/tarvix")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Tarvix</string>\n"
            "  <key>AssociatedBundleIdentifiers</key>\n"
            "  <array></array>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Tarvix.app/Contents/MacOS/tarvix</string>"
            "<string>--autostart</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
}

TEST(LoginStart, LaunchAgentPlistEscapesXmlText) {
  struct Case {
    const char* program;
    const char* written;
  };
  // The last row shows that escaping looks at raw characters and does not recognise text that is
  // already escaped: the & of "&amp;" is escaped again, giving "&amp;amp;". A path is a literal
  // name, so this is what reads back as the same path.
  const Case cases[] = {
      {"/Apps/A & B/tarvix", "/Apps/A &amp; B/tarvix"},
      {"/Apps/<x>/tarvix", "/Apps/&lt;x&gt;/tarvix"},
      {"/My Apps/Tarvix.app/tarvix", "/My Apps/Tarvix.app/tarvix"},
      {"/a&amp;b", "/a&amp;amp;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string plist = launch_agent_plist(entry_for(c.program));
    // The search string runs from the opening of the array to its close, so a path that is cut
    // short, or an argument joined to it, would not match.
    EXPECT_NE(plist.find(std::string("<array><string>") + c.written +
                         "</string><string>--autostart</string></array>\n"),
              std::string::npos)
        << plist;
  }
  LoginEntry odd_name = entry_for("/x");
  odd_name.name = "T<&>";
  EXPECT_NE(launch_agent_plist(odd_name).find("<string>T&lt;&amp;&gt;</string>"),
            std::string::npos);
}

TEST(LoginStart, AutostartExecLineQuotesByTheDesktopEntryRules) {
  struct Case {
    const char* program;
    const char* exec;  // nullptr: refused
  };
  const Case cases[] = {
      {"/usr/lib/tarvix/tarvix-desktop", "/usr/lib/tarvix/tarvix-desktop --autostart"},
      {"/opt/My Apps/tarvix", "\"/opt/My Apps/tarvix\" --autostart"},
      {"/opt/a\"b/tarvix", "\"/opt/a\\\\\"b/tarvix\" --autostart"},
      {"/opt/a`b/tarvix", "\"/opt/a\\\\`b/tarvix\" --autostart"},
      {"/opt/$HOME/tarvix", "\"/opt/\\\\$HOME/tarvix\" --autostart"},
      {"/opt/a\\b/tarvix", "\"/opt/a\\\\\\\\b/tarvix\" --autostart"},
      {"/opt/100%/tarvix", "/opt/100%%/tarvix --autostart"},
      {"/opt/100% sure/tarvix", "\"/opt/100%% sure/tarvix\" --autostart"},
      {"/opt/it's/tarvix", "\"/opt/it's/tarvix\" --autostart"},
      {"/opt/new\nline/tarvix", nullptr},
      {"/opt/tab\there/tarvix", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto text = autostart_entry(entry_for(c.program));
    // A refused path yields an error and no text, so the row must end here, before the result is
    // dereferenced.
    if (!c.exec) {
      EXPECT_FALSE(text);
      continue;
    }
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, std::string("[Desktop Entry]\nType=Application\nName=Tarvix\nExec=") + c.exec +
                         "\nIcon=tarvix-desktop\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  }
}

TEST(LoginStart, AutostartEntrySwitchedOffByTheDesktopReadsAsOff) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
  };
  // The reader honours a key inside the [Desktop Entry] group alone, and tolerates blanks around =
  // and a carriage return at the line's end. Without a key that says otherwise the entry counts as
  // on, which is why even the empty text gives true.
  const Case cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"hidden false", "[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"gnome off", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"spaces around =", "[Desktop Entry]\nHidden = true\r\n", false},
      {"in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"commented", "[Desktop Entry]\n# Hidden=true\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled);
  }
}

// Gives each test its own home and an existing program, because switching on refuses a path that
// is not there. The home folder itself is left for the test to create. dir must stay the first
// member: the paths below it are initialised from it in order of declaration.
class LoginStartSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program.parent_path());
    write_file(program, "#!/bin/sh\n");
  }
  // The first of the three folder values is the XDG configuration folder. Leaving it empty makes
  // the entry land under the home's .config, which is where entry_file points.
  LoginStart login() const { return LoginStart(entry_for(program), {{}, {}, home.native()}); }

  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path program = dir.path() / "My Apps" / "tarvix-desktop";
  std::filesystem::path entry_file = home / ".config" / "autostart" / "Tarvix.desktop";
};

TEST_F(LoginStartSwitch, OnWritesTheEntryWholeAndOffRemovesIt) {
  std::filesystem::create_directories(home);
  const LoginStart login_start = login();
  EXPECT_EQ(login_start.is_on(), false);

  // The folders up to ~/.config/autostart do not exist yet.
  ASSERT_TRUE(login_start.switch_on());
  EXPECT_EQ(read_file(entry_file), *autostart_entry(entry_for(program)));
  EXPECT_EQ(login_start.is_on(), true);
  ASSERT_TRUE(login_start.switch_on());
  // A second switch-on must replace the entry in place: exactly one file in the folder means that
  // neither a duplicate nor a temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry_file.parent_path()), {}), 1);

  // Switched off in the desktop's settings: off, and on again rewrites it.
  write_file(entry_file, read_file(entry_file) + "Hidden=true\n");
  // The appended line falls into the [Desktop Entry] group, the text's one group, so it counts
  // even though the enabling key above it still says true.
  EXPECT_EQ(login_start.is_on(), false);
  ASSERT_TRUE(login_start.switch_on());
  EXPECT_EQ(login_start.is_on(), true);

  ASSERT_TRUE(login_start.switch_off());
  EXPECT_FALSE(std::filesystem::exists(entry_file));
  EXPECT_EQ(login_start.is_on(), false);
  // Switching off what is already off succeeds, so a caller need not ask is_on first.
  EXPECT_TRUE(login_start.switch_off());
}

TEST_F(LoginStartSwitch, FailuresCarryTheirTexts) {
  std::filesystem::create_directories(home / ".config");
  {
    // A file where the folder should be: the write fails with the system's words.
    write_file(home / ".config" / "autostart", "");
    auto on = login().switch_on();
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "Not a directory (os error 20)");
    // The blocking file has to go, or the blocks below would meet this failure instead of their
    // own.
    std::filesystem::remove(home / ".config" / "autostart");
  }
  {
    const LoginStart homeless(entry_for(program), {});
    // Asking for error() on each of the three results means that is_on, too, reports a missing
    // home as a failure and not as "off".
    for (auto result :
         {homeless.is_on().error(), homeless.switch_on().error(), homeless.switch_off().error()})
      EXPECT_EQ(result.message(), "Failed to find home directory");
  }
  {
    const auto here = std::filesystem::current_path();
    // From this folder the relative name does lead to an existing file, so the refusal can come
    // from its being relative and not from its being missing. The old folder is restored before
    // the assertions, since a failing ASSERT leaves the function at once and later tests would run
    // in the wrong place.
    std::filesystem::current_path(program.parent_path());
    auto on = LoginStart(entry_for("tarvix-desktop"), {{}, {}, home.native()}).switch_on();
    std::filesystem::current_path(here);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "app path is not absolute: tarvix-desktop");
  }
  {
    // The application moved away after start.
    std::filesystem::remove(program);
    auto on = login().switch_on();
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "app path doesn't exist: " + program.native());
  }
}

// The entry as a session reads it: GLib's launcher (what GNOME's session and
// many others use) parses the Exec line and starts the program. The percent
// sign is left out: GLib looks for the program under the escaped name %% and
// refuses the entry, whatever the Desktop Entry rules say.
TEST_F(LoginStartSwitch, GlibLaunchesTheEntryWithItsOddPath) {
  const std::filesystem::path odd = dir.path() / "a \"b` $c\\d 'e" / "tarvix-desktop";
  const std::filesystem::path out = dir.path() / "launched";
  std::filesystem::create_directories(odd.parent_path());
  // The script records its own path and its arguments. It writes to a .tmp name and renames it, so
  // once the final name exists its content is complete and the polling below cannot read half a
  // line.
  write_file(odd, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" + out.native() + ".tmp' && mv '" +
                      out.native() + ".tmp' '" + out.native() + "'\n");
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  const LoginStart login_start(entry_for(odd), {{}, {}, home.native()});
  ASSERT_TRUE(login_start.switch_on());

  ASSERT_EQ(test::run({"gio", "launch", entry_file.native()}), 0);
  // The launcher may return before the program has done its work, so the test waits up to 100
  // times 50 ms, five seconds in total, and goes on as soon as the file appears.
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(out), odd.native() + "|--autostart");
}

TEST(LoginStart, EntryPathFollowsXdgConfigHome) {
  const LoginEntry entry = entry_for("/x");
  EXPECT_EQ(login_entry_path(entry, {"/cfg", {}, "/home/u"}),
            std::filesystem::path("/cfg/autostart/Tarvix.desktop"));
  // A relative XDG value is ignored.
  EXPECT_EQ(login_entry_path(entry, {"cfg", {}, "/home/u"}),
            std::filesystem::path("/home/u/.config/autostart/Tarvix.desktop"));
}

}  // namespace
}  // namespace tarvix::desktop
