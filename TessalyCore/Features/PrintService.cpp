#include "TessalyCore/Features/PrintService.h"

#include <algorithm>
#include <utility>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

PrintService::PrintService(std::string lp, std::string lpstat, std::shared_ptr<ProcessRunner> runner)
    : lp_(std::move(lp)), lpstat_(std::move(lpstat)), runner_(std::move(runner)) {}

const char* PrintService::code(Failure failure) {
  switch (failure) {
    case Failure::unsupportedType: return "unsupported-type";
    case Failure::noSuchPrinter: return "no-such-printer";
    case Failure::noPrinters: return "no-printers";
    case Failure::failed: return "print-failed";
  }
  return "print-failed";
}

const std::set<std::string>& PrintService::printableExtensions() {
  static const std::set<std::string> extensions{"pdf", "txt", "png", "jpg", "jpeg", "gif", "tif", "tiff"};
  return extensions;
}

bool PrintService::printable(std::string_view fileName) {
  const size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(fileName.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return printableExtensions().count(extension) > 0;
}

Expected<std::string, PrintService::Failure> PrintService::print(const std::string& path,
                                                                 const std::optional<std::string>& printer,
                                                                 int copies) const {
  if (!printable(path)) return unexpected(Failure::unsupportedType);
  const Printers listed = printers();
  if (listed.names.empty()) return unexpected(Failure::noPrinters);
  const std::string use = printer ? *printer : listed.defaultName ? *listed.defaultName : listed.names.front();
  if (std::find(listed.names.begin(), listed.names.end(), use) == listed.names.end())
    return unexpected(Failure::noSuchPrinter);
  copies = std::clamp(copies, 1, maxCopies);
  // "--" ends the options: a path that begins with "-" is still the file.
  if (!run(lp_, {"-d", use, "-n", std::to_string(copies), "-t", jobTitle, "--", path}, ProcessRunner::noTimeLimit))
    return unexpected(Failure::failed);
  return use;
}

std::optional<std::string> PrintService::run(const std::string& tool, const std::vector<std::string>& arguments) const {
  return run(tool, arguments, toolTimeLimit);
}

std::optional<std::string> PrintService::run(const std::string& tool, const std::vector<std::string>& arguments,
                                             Duration timeLimit) const {
  if (!runner_) return std::nullopt;
  ProcessRunner::Request request;
  request.tool = tool;
  request.arguments = arguments;
  request.environment = {{"LC_ALL", "C"}};
  request.timeLimit = timeLimit;
  auto output = runner_->run(request);
  if (!output) return std::nullopt;
  if (UnicodeText::isValidUTF8(*output)) return output;
  return UnicodeText::utf8(UnicodeText::scalars(*output));
}

PrintService::Printers PrintService::printers() const {
  auto output = run(lpstat_, {"-p", "-d"});
  return output ? parse(*output) : Printers{};
}

PrintService::Printers PrintService::parse(std::string_view lpstat) {
  static constexpr std::string_view printerWord = "printer ";
  static constexpr std::string_view defaultPhrase = "system default destination: ";
  Printers printers;
  size_t start = 0;
  while (start < lpstat.size()) {
    size_t end = lpstat.find('\n', start);
    if (end == std::string_view::npos) end = lpstat.size();
    const std::string_view line = lpstat.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.substr(0, printerWord.size()) == printerWord) {
      // The second blank-separated piece is the name.
      size_t at = line.find_first_not_of(' ', printerWord.size());
      if (at == std::string_view::npos) continue;
      const size_t stop = line.find(' ', at);
      printers.names.emplace_back(line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
      continue;
    }
    const size_t phrase = line.find(defaultPhrase);
    if (phrase == std::string_view::npos) continue;
    std::string_view rest = line.substr(phrase + defaultPhrase.size());
    const size_t first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
      printers.defaultName = std::string();
      continue;
    }
    const size_t last = rest.find_last_not_of(" \t");
    printers.defaultName = std::string(rest.substr(first, last - first + 1));
  }
  return printers;
}

}  // namespace tessaly
