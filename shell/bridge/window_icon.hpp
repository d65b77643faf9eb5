// The icon every window of the program carries, kept decoded so that no file
// is looked up at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrun::shell {

// A square of RGBA pixels, 8 bits a channel, not premultiplied, row by row
// from the top left. No icon when `size` is 0.
struct WindowIcon {
  int size = 0;
  std::span<const std::uint8_t> rgba;  // size × size × 4 bytes, static

  bool valid() const {
    return size > 0 && rgba.size() == std::size_t(size) * std::size_t(size) * 4;
  }
};

// The program's icon: its 32 px PNG, decoded when the program is built (the
// library kestrun_window_icon, cmake/KestrunWindowIcon.cmake, defines it).
WindowIcon program_window_icon();

}  // namespace kestrun::shell
