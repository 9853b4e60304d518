#include "TessalyCore/Features/FileReading.h"

#include <fstream>
#include <vector>

#include "TessalyCore/Support/SHA256Streaming.h"

namespace tessaly {

std::optional<std::string> FileReading::sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  SHA256Streaming hasher;
  std::vector<char> block(hashBlockSize);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    hasher.update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  return hasher.finish();
}

}  // namespace tessaly
