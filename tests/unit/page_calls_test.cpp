// Pages get nothing native: every call through the page bridge is judged and
// refused, whatever the page, the frame or the window.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/page_calls.hpp"
#include "shell/shell.hpp"

namespace tarvix::config {
namespace {

// Has 64 characters, and its last one is f. The wrong-key test depends on both when it derives a
// key that differs in the final character alone.
constexpr std::string_view k_key =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PageCalls, EveryCallIsRefusedWithItsText) {
  const auto record = Record::build();
  ASSERT_TRUE(record);
  struct Case {
    const char* command;
    const char* address;
    const char* window;
    Verdict expected;
  };
  using enum Verdict::Kind;
  // Two texts tell the cases apart. A command whose prefix is a known group is "not allowed by
  // ACL", even if the group has no such command; an unknown prefix, or no dot at all, is "not
  // found". The address and window change nothing, and the front end's own pages get the same
  // refusal as foreign ones. channel.fetch is the exception: it is answered with null. The empty
  // command leaves two blanks in its text.
  const Case cases[] = {
      {"window.set_size",
       "https://app.tarvix.com/",
       "main",
       {refuse, "Command window.set_size not allowed by ACL"}},
      {"login-start.enable",
       "https://app.tarvix.com/settings",
       "main",
       {refuse, "Command login-start.enable not allowed by ACL"}},
      {"login-start.enable",
       "https://elsewhere.example/",
       "main",
       {refuse, "Command login-start.enable not allowed by ACL"}},
      {"window-state.save_window_state",
       "https://app.tarvix.com/",
       "popup",
       {refuse, "Command window-state.save_window_state not allowed by ACL"}},
      {"event.listen",
       "https://app.tarvix.com/",
       "main",
       {refuse, "Command event.listen not allowed by ACL"}},
      {"webview.print",
       "about:srcdoc",
       "main",
       {refuse, "Command webview.print not allowed by ACL"}},
      {"window.start_dragging",
       "not a url",
       "",
       {refuse, "Command window.start_dragging not allowed by ACL"}},
      // A command a group does not have is still a command of that group.
      {"updater.anything",
       "https://app.tarvix.com/",
       "main",
       {refuse, "Command updater.anything not allowed by ACL"}},
      {"greet", "https://app.tarvix.com/", "main", {refuse, "Command greet not found"}},
      {"nogroup.cmd", "https://app.tarvix.com/", "main", {refuse, "Command nogroup.cmd not found"}},
      {"", "https://app.tarvix.com/", "main", {refuse, "Command  not found"}},
      {"channel.fetch", "https://elsewhere.example/", "main", {answer, "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const PageCall call{std::string(k_key), c.command, c.address, c.window, c.window};
    EXPECT_EQ(judge(call, k_key, record->front_end_address(), record->permissions()), c.expected);
  }
}

TEST(PageCalls, WrongKeyIsDroppedAndTheLineNeverNamesTheRunKey) {
  const auto record = Record::build();
  ASSERT_TRUE(record);
  // Keeps the first 63 characters and turns the final f into 0, so a comparison that stopped early
  // would take it for the right key.
  const std::string near_miss = std::string(k_key.substr(0, 63)) + "0";
  // The keys cover an absent key, a near miss, characters that could break a log line, and a
  // length of 5000, which must be shortened to keep the text below 300 characters.
  for (std::string key :
       {std::string(), near_miss, std::string("x\n\"y"), std::string(5000, 'k')}) {
    const PageCall call{key, "login-start.enable", "https://app.tarvix.com/", "main", "main"};
    const Verdict verdict = judge(call, k_key, record->front_end_address(), record->permissions());
    EXPECT_EQ(verdict.kind, Verdict::Kind::drop);
    EXPECT_EQ(verdict.text.find(k_key), std::string::npos) << verdict.text;
    EXPECT_EQ(verdict.text.find('\n'), std::string::npos);
    EXPECT_LT(verdict.text.size(), 300u);
  }
  // A line break and a quote come out as \x0a and \x22, so a page can neither start a new line in
  // the message nor close the quotation early.
  EXPECT_EQ(wrong_key_line("x\n\"y"),
            "a page call with a wrong key was dropped; it carried \"x\\x0a\\x22y\"");
}

// Scheme, host and port decide together. Upper case in the host and a spelled-out default port 443
// still count as local, whereas port 8443 or plain http makes the address remote. Text without a
// usable origin, even the empty string, is remote too.
TEST(PageCalls, OriginClass) {
  const auto front = *base::Url::parse("https://app.tarvix.com/");
  EXPECT_EQ(origin_class("https://app.tarvix.com/a?b#c", front), OriginClass::local);
  EXPECT_EQ(origin_class("https://APP.tarvix.com:443/", front), OriginClass::local);
  EXPECT_EQ(origin_class("https://app.tarvix.com:8443/", front), OriginClass::remote);
  EXPECT_EQ(origin_class("http://app.tarvix.com/", front), OriginClass::remote);
  EXPECT_EQ(origin_class("about:blank", front), OriginClass::remote);
  EXPECT_EQ(origin_class("", front), OriginClass::remote);
}

TEST(PageCalls, CatalogueCoversTheGroupsAndFacilities) {
  std::vector<std::string_view> names;
  for (const auto& group : command_catalogue()) names.push_back(group.name);
  // Comparing vectors fixes the order as well as the names. "channel" is absent from the catalogue
  // although channel.fetch gets an answer above, so that command does not depend on a group listed
  // here.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "app", "event", "image", "menu", "path", "resources", "tray", "webview",
                       "window", "login-start", "deep-link", "opener", "updater", "window-state"}));
}

TEST(PageBridge, RepliesCarryTheCallIdAndEscapedText) {
  using shell::PageAnswer;
  // An error text becomes a JSON string with the quote and the line break escaped. A value, as in
  // the next reply, is inserted as it stands, so it must already be JSON: null appears without
  // quotes.
  EXPECT_EQ(shell::page_bridge_reply(7, {PageAnswer::Kind::error, "Command \"x\"\n not found"}),
            R"({"id":7,"ok":false,"error":"Command \"x\"\u000a not found"})");
  EXPECT_EQ(shell::page_bridge_reply(8, {PageAnswer::Kind::value, "null"}),
            R"({"id":8,"ok":true,"value":null})");
  // A default-constructed answer produces no reply at all, so the page hears nothing for that
  // call.
  EXPECT_EQ(shell::page_bridge_reply(9, {}), std::nullopt);
  // The key is placed inside a script literal, so a quote in it must be escaped or it would end
  // the literal and leave the rest as code.
  const std::string script = shell::page_bridge_script("k\"ey");
  EXPECT_NE(script.find(R"(const key = "k\"ey";)"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::config
