#include "TessalyCore/Support/SystemInfo.h"

#include <optional>
#include <vector>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One value of an os-release file: shell-like, quoted or not.
std::string unquote(std::string_view value) {
  value = trimAscii(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  for (auto line : lines(text)) {
    line = trimAscii(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    auto value = unquote(line.substr(eq + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> SystemInfo::listing(const Facts& facts) {
  std::map<std::string, std::string> out;
  auto add = [&](const char* key, const std::string& value, size_t limit) {
    auto trimmed = UnicodeText::trimmingWhitespace(value);
    if (!trimmed.empty()) out[key] = UnicodeText::prefix(trimmed, limit);
  };
  add("os", facts.os, 48);
  add("cpu", facts.cpu, 80);
  add("arch", facts.arch, 16);
  add("model", facts.model, 48);
  return out;
}

std::string SystemInfo::osFromOsRelease(std::string_view text) {
  if (auto pretty = osReleaseValue(text, "PRETTY_NAME")) return *pretty;
  auto name = osReleaseValue(text, "NAME");
  auto version = osReleaseValue(text, "VERSION_ID");
  if (name && version) return *name + " " + *version;
  return name.value_or("");
}

std::string SystemInfo::cpuFromCpuinfo(std::string_view text) {
  for (const char* key : {"model name", "Processor", "Hardware", "cpu model"}) {
    for (auto line : lines(text)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos || trimAscii(line.substr(0, colon)) != key) continue;
      auto value = trimAscii(line.substr(colon + 1));
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

}  // namespace tessaly
