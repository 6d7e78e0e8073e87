// The window-state file: rendering and strict reading (see window_state.hpp
// for the format). Plain C++ and JSON, so the fuzz target builds it alone.
#include <array>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/window_state.hpp"

namespace tarvix::desktop {

namespace {

// The record's members, in the order the file has them.
constexpr std::array<std::string_view, 10> k_members = {
    "width",  "height",    "x",       "y",         "prev_x",
    "prev_y", "maximized", "visible", "decorated", "fullscreen",
};

// Records are two levels deep; the rest is room for unknown members, which
// are ignored. Deeper text is not a window-state file.
constexpr int k_max_depth = 16;

// Thrown from the parser callback to end the parse at once.
struct Refused {
  std::string why;
};

template <class Int>
Result<Int> read_integer(const nlohmann::json& value, std::string_view name) {
  const auto out_of_range = [&] {
    return base::fail("`" + std::string(name) + "` is out of range");
  };
  if (!value.is_number_integer())
    return base::fail("`" + std::string(name) + "` is not an integer");
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return out_of_range();
    return static_cast<Int>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      n > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return out_of_range();
  return static_cast<Int>(n);
}

Result<bool> read_bool(const nlohmann::json& value, std::string_view name) {
  if (!value.is_boolean()) return base::fail("`" + std::string(name) + "` is not true or false");
  return value.get<bool>();
}

// The ten values in file order, from either form of a record.
Result<std::array<const nlohmann::json*, 10>> record_values(const nlohmann::json& record) {
  std::array<const nlohmann::json*, 10> values{};
  if (record.is_array()) {
    if (record.size() != k_members.size())
      return base::fail("a record given as an array has ten values");
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &record[i];
    return values;
  }
  if (!record.is_object()) return base::fail("a record is an object or an array");
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto it = record.find(k_members[i]);
    if (it == record.end()) return base::fail("missing member `" + std::string(k_members[i]) + "`");
    values[i] = &*it;
  }
  return values;
}

Result<SavedWindowState> read_record(const nlohmann::json& record) {
  const auto v = TRY(record_values(record));
  SavedWindowState state;
  state.width = TRY(read_integer<std::uint32_t>(*v[0], k_members[0]));
  state.height = TRY(read_integer<std::uint32_t>(*v[1], k_members[1]));
  state.x = TRY(read_integer<std::int32_t>(*v[2], k_members[2]));
  state.y = TRY(read_integer<std::int32_t>(*v[3], k_members[3]));
  state.prev_x = TRY(read_integer<std::int32_t>(*v[4], k_members[4]));
  state.prev_y = TRY(read_integer<std::int32_t>(*v[5], k_members[5]));
  state.maximized = TRY(read_bool(*v[6], k_members[6]));
  state.visible = TRY(read_bool(*v[7], k_members[7]));
  state.decorated = TRY(read_bool(*v[8], k_members[8]));
  state.fullscreen = TRY(read_bool(*v[9], k_members[9]));
  return state;
}

// Parses JSON refusing nesting deeper than k_max_depth and an object that
// names a member twice (which of the two would count is anyone's guess).
Result<nlohmann::json> parse_strict(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<std::set<std::string>> open_objects;  // names met, innermost last
  const auto check = [&](int depth, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // `depth` counts the containers around this one.
        if (depth >= k_max_depth) throw Refused{"nested too deep"};
        if (event == Event::object_start) open_objects.emplace_back();
        break;
      case Event::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second)
          throw Refused{"duplicate member `" + parsed.get<std::string>() + "`"};
        break;
      case Event::object_end:
        open_objects.pop_back();
        break;
      case Event::array_end:
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const Refused& refused) {
    return base::fail(refused.why);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace

std::string render_window_states(const WindowStates& states) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  for (const auto& [label, state] : states) {
    nlohmann::ordered_json record;
    record[k_members[0]] = state.width;
    record[k_members[1]] = state.height;
    record[k_members[2]] = state.x;
    record[k_members[3]] = state.y;
    record[k_members[4]] = state.prev_x;
    record[k_members[5]] = state.prev_y;
    record[k_members[6]] = state.maximized;
    record[k_members[7]] = state.visible;
    record[k_members[8]] = state.decorated;
    record[k_members[9]] = state.fullscreen;
    file[label] = std::move(record);
  }
  // Labels are the program's own; should one not be UTF-8, it is written
  // with replacement characters rather than not at all.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<WindowStates> parse_window_states(std::string_view text) {
  const auto json = TRY(parse_strict(text));
  if (!json.is_object()) return base::fail("the window states are not an object");
  WindowStates states;
  for (const auto& [label, record] : json.items()) {
    auto state = read_record(record);
    if (!state) return base::fail("\"" + label + "\": " + state.error().message());
    states.emplace(label, *state);
  }
  return states;
}

}  // namespace tarvix::desktop
