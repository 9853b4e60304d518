#include "TessalyCore/Support/PNGEncoder.h"

#include <png.h>

namespace tessaly {

std::optional<std::vector<uint8_t>> PNGEncoder::encodeRGBA(int width, int height, const std::vector<uint8_t>& rgba) {
  if (width <= 0 || height <= 0) return std::nullopt;
  if (rgba.size() / 4 / static_cast<size_t>(width) < static_cast<size_t>(height)) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace tessaly
