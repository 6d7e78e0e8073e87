// The deep-link facility: links on the application's own URL schemes.
//
// On Linux a .desktop file declares the scheme handler (packaging/linux), so
// the desktop starts the program with the link as an argument. The links
// among the first process's arguments are its current links; a later launch
// hands its arguments to the running copy, whose facility turns the links
// among them into one new-links notification on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// The facility's name among the configuration record's facility settings.
inline constexpr std::string_view k_deep_link_settings = "deep-link";

// The links on one of the schemes among a program's arguments, in order. The
// first argument is the program's name and is not examined. Schemes compare
// in lower case, as the URL parser stores them; other arguments are ignored.
std::vector<base::Url> links_among(std::span<const std::string> arguments,
                                   std::span<const std::string> schemes);

// The desktop schemes of the "deep-link" settings ({"desktop": {"schemes":
// [...]}}), lower-cased; none without settings, an error when they have
// another shape.
Result<std::vector<std::string>> schemes_of(const nlohmann::json* settings);

class DeepLinks final : public shell::Facility, public std::enable_shared_from_this<DeepLinks> {
 public:
  using Listener = std::function<void(const std::vector<base::Url>&)>;

  // Reads the schemes from the configuration record, takes the links among
  // the process's arguments as the current links, and manages itself as the
  // application's state, so app.state<DeepLinks>() finds it.
  Result<void> setup(shell::App& app) override;

  const std::vector<std::string>& schemes() const { return m_schemes; }

  // The last batch of links that arrived (at launch or later), or none.
  std::optional<std::vector<base::Url>> current() const;

  // Called on the main thread with each later batch of links, in order.
  void on_new_links(Listener listener);

  // A later launch's arguments, as its main received them (program name
  // first), handed over to this running copy. Any thread. The scheme links
  // among them become the current links and one notification on the main
  // thread; arguments without such a link notify nothing.
  void handle_arguments(const shell::App& app, std::span<const std::string> arguments);

  // Listeners keep handles on the application: dropped at exit, so nothing
  // holds the application alive from inside it.
  void release(shell::App& app) override;

 private:
  void deliver(std::vector<base::Url> links);

  std::vector<std::string> m_schemes;
  mutable std::mutex m_mutex;
  std::optional<std::vector<base::Url>> m_current;
  std::vector<Listener> m_listeners;  // main thread only
};

}  // namespace tarvix::desktop
