// TOP's cut of a message: the header, the blank line after it and at most a
// given number of body lines. It works on the store's POP3 wire form read in
// pieces (every line ends in CR LF, leading dots already doubled), so the
// cut only decides where to stop and never changes a byte; a piece of any
// size, a line split across pieces included, gives the same cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pop3 {

class MessageTop {
 public:
  explicit MessageTop(int32_t bodyLines) : linesLeft_(bodyLines) {}

  // How many bytes at the start of the next piece of the wire form belong to
  // the cut; after the cut is complete, none.
  size_t Take(std::string_view piece);
  // The cut ends before the end of the message.
  bool Done() const { return done_; }

 private:
  // One line has ended; returns true when the cut ends with it.
  bool EndLine();

  int32_t linesLeft_;
  bool inBody_ = false;
  bool done_ = false;
  size_t lineBytes_ = 0;  // of the current line before its LF, so far
  bool lineStartsWithCr_ = false;
};

}  // namespace pop3
