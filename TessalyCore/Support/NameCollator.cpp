#include "TessalyCore/Support/NameCollator.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstring>

namespace tessaly {

struct NameCollator::Impl {
  std::unique_ptr<icu::Collator> collator;
};

NameCollator::NameCollator(Digits digits) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !c) return;
  c->setStrength(icu::Collator::SECONDARY);
  if (digits == Digits::asNumbers) {
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) return;
  }
  impl_->collator = std::move(c);
}

NameCollator::~NameCollator() = default;

int NameCollator::compare(const std::string& a, const std::string& b) const {
  if (impl_->collator) {
    UErrorCode status = U_ZERO_ERROR;
    auto r = impl_->collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  auto fold = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  return fold(a).compare(fold(b));
}

}  // namespace tessaly
