// The window icon compiled into the program: 32 × 32 RGBA, pixel for pixel
// the icon's 32 px PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <vector>

#include "shell/bridge/window_icon.hpp"
#include "unit/support/test_dirs.hpp"

TEST(WindowIcon, IsThe32PixelPngDecoded) {
  const auto icon = kestrun::shell::program_window_icon();
  ASSERT_EQ(icon.size, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_TRUE(icon.valid());

  const std::string png =
      kestrun_test::test_source_dir() + "/app/data/icons/32x32/dev.kestrun.desktop.png";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> expected(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, expected.data(), 0, nullptr)) << image.message;
  ASSERT_EQ(image.width, 32u);
  ASSERT_EQ(image.height, 32u);
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), expected.begin(), expected.end()));

  // Transparent corners around an opaque tile: the channels are in place.
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}
