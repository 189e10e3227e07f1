// Cuts a fuzz input into pieces of varying size, the way TCP may cut a
// stream: the first byte seeds the cut points, the rest is the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzing {

class Chunks {
 public:
  Chunks(const uint8_t* data, size_t size)
      : seed_(size > 0 ? data[0] | 1u : 1u),
        rest_(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0) {}

  bool Done() const { return rest_.empty(); }
  // The next piece, 1 to 64 bytes, or the rest when a long piece is drawn.
  std::string_view Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    uint32_t draw = (seed_ >> 16) & 0x7F;
    size_t length = draw >= 64 ? rest_.size() : draw + 1;
    std::string_view piece = rest_.substr(0, length);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  uint32_t seed_;
  std::string_view rest_;
};

}  // namespace fuzzing
