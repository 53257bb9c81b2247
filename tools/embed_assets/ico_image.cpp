/*
 * Decodes the first image of an icon file held in memory, copying nothing until its layout has
 * been checked. first_ico_image goes from the directory to the entry's byte range, then to the
 * bitmap header and last to the pixels. Each step relies on the range proved by the one before,
 * because the read helpers do no bounds checks. A failed check returns through refuse with an
 * empty picture and a sentence.
 */
#include "ico_image.h"

#include <cstddef>

namespace embed_assets {
namespace {

std::uint32_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Little-endian, low half first: the bytes 28 00 00 00 read as 40. The shift binds tighter than
  // the `|`.
  return read_u16(b, at) | read_u16(b, at + 2) << 16;
}

IcoImage refuse(std::string why) {
  IcoImage image;
  image.error = std::move(why);
  return image;
}

constexpr std::size_t kDirSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kBitmapHeaderSize = 40;

}  // namespace

IcoImage first_ico_image(std::span<const std::uint8_t> file) {
  if (file.size() < kDirSize + kEntrySize || read_u16(file, 0) != 0 || read_u16(file, 2) != 1 ||
      read_u16(file, 4) == 0) {
    return refuse("the icon file has no icon directory; save it again as a .ico file");
  }
  const std::uint32_t bytes = read_u32(file, kDirSize + 8);
  const std::uint32_t offset = read_u32(file, kDirSize + 12);
  // Written as a subtraction because offset + bytes could wrap in 32 bits. Testing offset first
  // keeps file.size() - offset from going below zero, and the minimum of 40 bytes covers the fixed
  // header reads below.
  if (offset > file.size() || bytes > file.size() - offset || bytes < kBitmapHeaderSize) {
    return refuse("the first icon image lies outside the icon file; save it again");
  }
  const auto image = file.subspan(offset, bytes);
  if (image[0] == 0x89 && image[1] == 'P') {
    return refuse("the first icon image is stored as PNG; store it as a 32-bit bitmap");
  }
  const std::uint32_t header_size = read_u32(image, 0);
  const auto width = static_cast<std::int32_t>(read_u32(image, 4));
  // An icon's bitmap height counts the colour rows and the mask rows together, so a 16-pixel icon
  // stores 32 here. It must therefore be even.
  const auto double_height = static_cast<std::int32_t>(read_u32(image, 8));
  const std::uint32_t depth = read_u16(image, 14);
  const std::uint32_t compression = read_u32(image, 16);
  if (header_size < kBitmapHeaderSize || depth != 32 || compression != 0) {
    return refuse("the first icon image is not an uncompressed 32-bit bitmap");
  }
  if (width <= 0 || width > 256 || double_height <= 0 || double_height % 2 != 0 ||
      double_height / 2 > 256) {
    return refuse("the first icon image has an unusable size");
  }
  const int height = double_height / 2;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // With both sides at most 256, pixels * 4 is at most 262,144 and cannot overflow. The header
  // size is tested first so the subtraction stays valid.
  if (header_size > image.size() || pixels * 4 > image.size() - header_size) {
    return refuse("the first icon image is shorter than its size says");
  }
  IcoImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(pixels * 4);
  for (int y = 0; y < height; ++y) {
    const std::size_t source_row = static_cast<std::size_t>(height - 1 - y);  // bottom-up
    for (int x = 0; x < width; ++x) {
      // For a 16 x 16 image with a 40-byte header, pixel (1, 0) comes from row 15: 40 + (15 * 16 +
      // 1) * 4 = 1004, and goes to byte 4.
      const std::size_t from = header_size + (source_row * width + x) * 4;
      const std::size_t to = (static_cast<std::size_t>(y) * width + x) * 4;
      out.rgba[to + 0] = image[from + 2];
      out.rgba[to + 1] = image[from + 1];
      out.rgba[to + 2] = image[from + 0];
      out.rgba[to + 3] = image[from + 3];
    }
  }
  return out;
}

}  // namespace embed_assets
