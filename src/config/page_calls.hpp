// Judging what a page asks of the shell. Pages reach the shell through the
// window shell's page bridge; every call carries the per-run key, the
// command's full name and the calling document's address. This build grants
// pages nothing, so every call ends in a refusal, or in silence for a call
// that does not carry this run's key.
//
// A command of a group or facility is named "group.command" ("window.set_size",
// "login-start.enable"); a name without a known group is an application
// command, and the application has none.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "config/config.hpp"

namespace tarvix::config {

struct CommandGroup {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The shell's groups and the facilities, with the commands each offers pages.
std::span<const CommandGroup> command_catalogue();

// The bridge's own call that collects what a native command queued for a page
// channel: the one call let through without a grant. Nothing ever queues
// anything, so it finds nothing.
inline constexpr std::string_view k_fetch_channel_data = "channel.fetch";

struct PageCall {
  std::string key;
  std::string command;  // as the page sent it
  std::string page_address;
  std::string window_label;
  std::string webview_label;
};

enum class OriginClass { local, remote };
// Local: same scheme, host and port as the front-end address. An address that
// does not parse is remote.
OriginClass origin_class(std::string_view page_address, const base::Url& front_end);

struct Verdict {
  enum class Kind {
    drop,    // wrong key: no answer at all
    refuse,  // the call fails with `text`
    answer,  // the call succeeds with `text` as its JSON result
  };
  Kind kind;
  std::string text;
  bool operator==(const Verdict&) const = default;
};

Verdict judge(const PageCall& call, std::string_view run_key, const base::Url& front_end,
              const PermissionData& permissions);

// The line written when a call arrives with a wrong key. It names what was
// received, never the key of this run, which pages must not learn.
std::string wrong_key_line(std::string_view received);

}  // namespace tarvix::config
