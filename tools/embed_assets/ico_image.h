// Reads the first image of a Windows icon file (.ico) as RGBA pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace embed_assets {

struct IcoImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, top row first
  std::string error;               // a sentence when the file could not be read
};

// Decodes the first entry of the icon directory. The entry must be a 32-bit
// bitmap (BITMAPINFOHEADER, bottom-up, blue-green-red-alpha); a PNG entry or
// any other depth is refused with a sentence saying so.
IcoImage first_ico_image(std::span<const std::uint8_t> file);

}  // namespace embed_assets
