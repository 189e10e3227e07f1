#include "pop3/MessageTop.h"

#include <cstring>

namespace pop3 {

size_t MessageTop::Take(std::string_view piece) {
  if (done_) return 0;
  size_t at = 0;
  while (at < piece.size()) {
    const void* lf = std::memchr(piece.data() + at, '\n', piece.size() - at);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - piece.data()) : piece.size();
    if (lineBytes_ == 0 && end > at) lineStartsWithCr_ = piece[at] == '\r';
    lineBytes_ += end - at;
    if (!lf) return piece.size();
    at = end + 1;
    if (EndLine()) {
      done_ = true;
      return at;
    }
  }
  return piece.size();
}

// The header ends at the first empty line (CR LF alone; a bare LF alone
// too, though the wire form has none). With no body lines asked for, the
// cut ends with that empty line.
bool MessageTop::EndLine() {
  const bool empty = lineBytes_ == 0 || (lineBytes_ == 1 && lineStartsWithCr_);
  lineBytes_ = 0;
  if (!inBody_) {
    if (!empty) return false;
    inBody_ = true;
    return linesLeft_ <= 0;
  }
  return --linesLeft_ <= 0;
}

}  // namespace pop3
