/*
 * Checks paths, Host headers and the Origin or Referer of a request against this server, using
 * plain string parsing. IsSafePath decodes percent escapes again and again before it looks at
 * segments. IsOwnHost and IsSameOrigin both go through SplitAuthority, which lowercases the host
 * and fills in port 80 when none is given, so "Mail.Test" and "mail.test:80" compare equal.
 */
#include "webadmin/RequestChecks.h"

#include "core/TextUtil.h"

namespace webadmin {
namespace {

// Compared after SplitAuthority has lowered the host, so "LocalHost" passes too.
constexpr std::string_view kLocalHostName = "localhost";
// Filled in on either side that lacks a port, so an explicit ":80" matches no port at all.
constexpr std::string_view kDefaultPort = "80";

// -1 marks a non-hex character, which leaves an escape such as "%zz" as it stands.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded until none is left, so "%252e" counts as ".".
std::string FullyDecoded(std::string_view path) {
  std::string text(path);
  // Each pass decodes every escape present, and a pass that decodes nothing ends the loop. Each
  // decode shortens the text, so the loop ends. Example: "%252e" gives "%2e", then ".", then no
  // change.
  for (bool changed = true; changed;) {
    changed = false;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
        out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
        i += 2;
        changed = true;
      } else {
        out += text[i];
      }
    }
    text = std::move(out);
  }
  return text;
}

struct Authority {
  std::string host;
  std::string port;
};

Authority SplitAuthority(std::string_view text) {
  Authority a;
  // A bracketed IPv6 literal keeps its brackets in host, and a port is taken only after "]:":
  // "[::1]:8080" gives "[::1]" and "8080".
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    a.host = std::string(text.substr(0, close == std::string_view::npos ? text.size() : close + 1));
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
      a.port = std::string(text.substr(close + 2));
  } else {
    // Otherwise the text splits at the first colon: "Mail.Test:8080" gives "mail.test" and "8080".
    size_t colon = text.find(':');
    a.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) a.port = std::string(text.substr(colon + 1));
  }
  a.host = core::LowerCase(a.host);
  if (a.port.empty()) a.port = std::string(kDefaultPort);
  return a;
}

bool IsIPv4(std::string_view host) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // A part has at most three digits: stop counting past them, so a long
    // run of digits cannot overflow the value.
    while (digits < host.size() && digits <= 3 && host[digits] >= '0' && host[digits] <= '9')
      value = value * 10 + (host[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255) return false;
    host.remove_prefix(digits);
    ++parts;
    if (host.empty()) return parts == 4;
    if (host.front() != '.' || parts == 4) return false;
    host.remove_prefix(1);
  }
}

// "http://host:port/path" -> "host:port".
std::string_view UrlAuthority(std::string_view url) {
  // Without "://", as in an Origin of "null", the result is empty, which IsSameOrigin refuses.
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

bool IsSafePath(std::string_view path) {
  std::string decoded = FullyDecoded(path);
  // Checked after decoding, so "%5c" and "%00" are caught as well.
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) return false;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Empty segments, from "//" or a trailing slash, pass.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool IsOwnHost(std::string_view host, std::string_view serverHostName) {
  if (host.empty()) return true;
  Authority a = SplitAuthority(host);
  // Any dotted IPv4 address or bracketed literal counts as this host, whatever address it names.
  if (IsIPv4(a.host) || (a.host.size() > 2 && a.host.front() == '[')) return true;
  return a.host == kLocalHostName || core::EqualsNoCase(a.host, serverHostName);
}

bool IsSameOrigin(std::string_view host, std::string_view origin, std::string_view referer) {
  std::string_view source;
  if (!origin.empty()) {
    source = UrlAuthority(origin);
    if (source.empty()) return false;  // "null" and the like
  } else if (!referer.empty()) {
    source = UrlAuthority(referer);
    if (source.empty()) return false;
  } else {
    return true;
  }
  Authority from = SplitAuthority(source), to = SplitAuthority(host);
  // Only host and port are compared; the scheme is not.
  return from.host == to.host && from.port == to.port;
}

}  // namespace webadmin
