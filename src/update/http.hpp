// A small blocking HTTP GET over libcurl: certificate and host-name
// verification always on, libcurl's default proxy handling, a stall limit and
// a deadline.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "update/update.hpp"

namespace tarvix::update {

struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;  // of the final response, after redirects

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Sees the head once, before any body byte; returns whether to read the body.
using OnHead = std::function<bool(const ResponseHead&)>;
// Receives each body chunk; an error ends the transfer with that error.
using OnData = std::function<Result<void>(std::span<const char>)>;

bool has_header(std::span<const Header> headers, std::string_view name);

// Sends GET to `url` with `headers`. A transport failure (including a stall
// longer than settings.stall_limit and a request longer than
// settings.deadline) is an error; any HTTP status is a head.
Result<ResponseHead> http_get(const std::string& url, std::span<const Header> headers,
                              const RequestSettings& settings, const OnHead& on_head,
                              const OnData& on_data);

}  // namespace tarvix::update
