// The head of an HTTP/1.x request (request line and header block), read
// strictly: a request that a browser or curl would never send is refused
// whole rather than guessed at, so that no two readers of the same bytes can
// disagree about where a request ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webadmin {

struct RequestHead {
  std::string method;  // as sent ("GET", "POST", ...); methods are case-sensitive
  std::string target;  // as sent, query included
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  int minorVersion = 1;
  std::string headerBlock;  // the header lines, each ended by CR LF
  size_t size = 0;          // bytes of the head, empty lines before it and the blank line included
  int64_t contentLength = 0;
  bool transferEncoding = false;  // a Transfer-Encoding header is present
};

enum class HeadState {
  kIncomplete,  // more bytes are needed
  kComplete,
  kMalformed,  // bare LF, HTTP/0.9, a request line or header line of another form, a bad Content-Length
};

struct HeadParse {
  HeadState state = HeadState::kIncomplete;
  RequestHead head;
};

// Looks at the start of buffer. A malformed head is recognised as soon as
// its fault has arrived (a bare LF, a request line without "HTTP/1.x"), not
// only when its blank line does.
HeadParse ParseRequestHead(std::string_view buffer);

// The value of a header line (name matched without regard to case, blanks
// around the value removed); empty when there is none.
std::string HeaderValue(std::string_view headerBlock, std::string_view name);

// The value of a cookie in a Cookie header's value; empty when absent.
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

// The decoded value of one field of a query string or form body
// ("a=1&b=2"), its name matched whole without regard to case ("OtherName"
// never matches "Name"); the first one counts; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace webadmin
