// What a request must pass before it may read a file or run an action. The
// white list is the only credential, and the browser presents it on its own,
// so requests a browser was led to make by another site are refused.
#pragma once

#include <string>
#include <string_view>

namespace webadmin {

// False for paths with "." or ".." segments (also percent-encoded),
// backslashes or NUL bytes.
bool IsSafePath(std::string_view path);

// The Host header names this server: an IP address, "localhost" or the
// configured host name (ports ignored). An empty Host (a client without one)
// passes; a site that rebinds its own name to this address does not.
bool IsOwnHost(std::string_view host, std::string_view serverHostName);

// A POST comes from a page of this server: its Origin (or, without one, its
// Referer) names the host and port of its Host header. Neither present
// passes (not a browser's cross-site form).
bool IsSameOrigin(std::string_view host, std::string_view origin, std::string_view referer);

}  // namespace webadmin
