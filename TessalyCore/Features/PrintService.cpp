#include "TessalyCore/Features/PrintService.h"

#include <utility>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

PrintService::PrintService(std::string lp, std::string lpstat, std::shared_ptr<ProcessRunner> runner)
    : lp_(std::move(lp)), lpstat_(std::move(lpstat)), runner_(std::move(runner)) {}

std::optional<std::string> PrintService::run(const std::string& tool, const std::vector<std::string>& arguments) const {
  if (!runner_) return std::nullopt;
  ProcessRunner::Request request;
  request.tool = tool;
  request.arguments = arguments;
  request.environment = {{"LC_ALL", "C"}};
  request.timeLimit = toolTimeLimit;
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
