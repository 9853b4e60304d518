#include "TessalyCore/Features/FileNames.h"

#include <vector>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// General category Zs, and the tab.
bool isBlank(char32_t c) {
  return c == U'\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string firstCharacters(const std::vector<std::string>& characters, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < characters.size(); ++i) out += characters[i];
  return out;
}

// The longest run of whole characters from the start of `text` within
// `bytes` bytes.
std::string cutToBytes(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  std::string out;
  for (const auto& c : UnicodeText::characters(text)) {
    if (out.size() + c.size() > bytes) break;
    out += c;
  }
  return out;
}

bool nameTaken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string FileNames::extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::string FileNames::withoutExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string FileNames::safe(std::string_view input) {
  std::string text(input);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  // The last non-empty component.
  std::string last;
  size_t end = text.size();
  while (end > 0) {
    size_t slash = text.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (start < end) {
      last = text.substr(start, end - start);
      break;
    }
    if (slash == std::string::npos) break;
    end = slash;
  }

  std::u32string scalars;
  for (char32_t c : UnicodeText::scalars(last)) {
    if (c >= 0x20 && c != 0x7F) scalars.push_back(c);
  }
  size_t first = 0, stop = scalars.size();
  while (first < stop && isBlank(scalars[first])) ++first;
  while (stop > first && isBlank(scalars[stop - 1])) --stop;
  while (first < stop && scalars[first] == U'.') ++first;
  std::string name = UnicodeText::utf8(std::u32string_view(scalars).substr(first, stop - first));

  if (name.size() > shortenAbove) {
    const std::string ext = extension(name);
    const auto base = UnicodeText::characters(withoutExtension(name));
    std::string kept = firstCharacters(base, keptCharacters);
    const bool keepExt = !ext.empty() && UnicodeText::characterCount(ext) < longExtension &&
                         ext.size() + 2 <= maxBytes;
    std::string cut = keepExt ? cutToBytes(kept, maxBytes - ext.size() - 1) : std::string();
    // A base cut to nothing would leave a hidden ".ext".
    name = cut.empty() ? cutToBytes(kept, maxBytes) : cut + "." + ext;
  }
  return name.empty() ? "file" : name;
}

fs::path FileNames::unique(const std::string& name, const fs::path& folder) {
  return folder / unique(name, [&folder](const std::string& candidate) { return nameTaken(folder / candidate); });
}

std::string FileNames::unique(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  std::string candidate = name;
  const std::string base = withoutExtension(name);
  const std::string ext = extension(name);
  for (unsigned long n = 2; taken(candidate); ++n) {
    candidate = base + " (" + std::to_string(n) + ")";
    if (!ext.empty()) candidate += "." + ext;
  }
  return candidate;
}

}  // namespace tessaly
