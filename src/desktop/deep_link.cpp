/*
 * Filters program arguments down to links on the configured schemes and passes them on in batches.
 * Launch links are only stored, for current() to return; links from a later launch are also told
 * to the listeners, through a task on the main thread. The mutex guards the stored batch alone, so
 * setup must have filled the scheme list before another thread hands arguments over.
 */
#include "desktop/deep_link.hpp"

#include <algorithm>

#include "config/config.hpp"

namespace tarvix::desktop {

namespace {

// ASCII only, whatever the locale: schemes are ASCII, as URLs store them.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the text starts with "scheme:" in any letter case; a cheap test
// before the URL parser sees an argument, so a long list of other arguments
// costs little.
bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  // The size test keeps the index in range: for "abc" the text needs at least four characters,
  // with the colon at index 3. The scheme must already be lower-case, since only the text is
  // lowered.
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  return lower(text.substr(0, scheme.size())) == scheme;
}

}  // namespace

std::vector<base::Url> links_among(std::span<const std::string> arguments,
                                   std::span<const std::string> schemes) {
  std::vector<base::Url> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool candidate = std::ranges::any_of(
        schemes, [&](const std::string& scheme) { return starts_with_scheme(argument, scheme); });
    if (!candidate) continue;
    auto link = base::Url::parse(argument);
    // A matching prefix can still fail to parse, so the parsed scheme decides.
    if (link && std::ranges::find(schemes, link->scheme()) != schemes.end())
      links.push_back(std::move(*link));
  }
  return links;
}

Result<std::vector<std::string>> schemes_of(const nlohmann::json* settings) {
  std::vector<std::string> schemes;
  if (!settings) return schemes;
  const auto bad = [] { return base::fail("the deep-link settings have no desktop scheme list"); };
  if (!settings->is_object()) return bad();
  auto desktop = settings->find("desktop");
  if (desktop == settings->end() || !desktop->is_object()) return bad();
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return bad();
  for (const auto& scheme : *list) {
    // One bad entry fails the whole list. An empty scheme would make any argument starting with
    // ":" a candidate.
    if (!scheme.is_string() || scheme.get_ref<const std::string&>().empty()) return bad();
    schemes.push_back(lower(scheme.get_ref<const std::string&>()));
  }
  return schemes;
}

Result<void> DeepLinks::setup(shell::App& app) {
  const auto& record = app.state<const config::Record>();
  m_schemes = TRY(schemes_of(record.facility_settings(k_deep_link_settings)));
  auto launch_links = links_among(app.info().arguments, m_schemes);
  // Without launch links the value stays nullopt, not an empty batch.
  if (!launch_links.empty()) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(launch_links);
  }
  app.manage(shared_from_this());
  return {};
}

std::optional<std::vector<base::Url>> DeepLinks::current() const {
  std::lock_guard lock(m_mutex);
  return m_current;
}

void DeepLinks::on_new_links(Listener listener) { m_listeners.push_back(std::move(listener)); }

void DeepLinks::handle_arguments(const shell::App& app, std::span<const std::string> arguments) {
  auto links = links_among(arguments, m_schemes);
  if (links.empty()) return;
  // The captured pointer keeps this object alive until the task runs.
  app.run_on_main([self = shared_from_this(), links = std::move(links)]() mutable {
    self->deliver(std::move(links));
  });
}

// A delivery that runs after this still updates the current links but notifies nobody.
void DeepLinks::release(shell::App&) { m_listeners.clear(); }

void DeepLinks::deliver(std::vector<base::Url> links) {
  {
    // The lock ends before the listeners run, so a listener may call current() without deadlock.
    std::lock_guard lock(m_mutex);
    m_current = links;
  }
  for (const auto& listener : m_listeners) listener(links);
}

}  // namespace tarvix::desktop
