// Microseconds to prepare one log line for upload as the line grows: a line
// of ordinary words, and one long word of dots and letters, the costliest
// input for the address expression, which backtracks over the whole word
// from every start (at 1000 units the word is scanned whole, the costliest
// line of all; longer, it is cut away). Beside them, the address expression
// over the whole worst-case line, as preparing ran it before the
// expressions saw at most LogPolicy::maxScanned units: that cost grows with
// the square of the length, while preparing stops growing past the bound.
#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

#include "TessalyCore/Support/LogPolicy.h"

namespace {

using namespace tessaly;

std::string words(int64_t length) {
  std::string line;
  while (static_cast<int64_t>(line.size()) < length) line += "capture restarted on display ";
  line.resize(static_cast<size_t>(length));
  return line;
}

std::string dottedWord(int64_t length) {
  std::string line;
  while (static_cast<int64_t>(line.size()) < length) line += "a.";
  line.resize(static_cast<size_t>(length));
  return line;
}

void BM_PrepareWords(benchmark::State& state) {
  const std::string line = words(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(LogPolicy::prepare(line, std::nullopt));
}

void BM_PrepareOneLongWord(benchmark::State& state) {
  const std::string line = dottedWord(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(LogPolicy::prepare(line, std::nullopt));
}

void BM_AddressExpressionOverTheWholeLine(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString(uR"(\b[\w.+-]+@[\w-]+(\.[\w-]+)+\b)"), 0, parseError, status));
  const std::string line = dottedWord(state.range(0));
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
  for (auto _ : state) {
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    benchmark::DoNotOptimize(m->replaceAll(u"[address]", status));
  }
}

}  // namespace

BENCHMARK(BM_PrepareWords)->RangeMultiplier(4)->Range(256, 65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareOneLongWord)->RangeMultiplier(4)->Range(256, 65536)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressExpressionOverTheWholeLine)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
