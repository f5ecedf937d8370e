#include "textutil/grapheme.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

#include "base/format.h"

namespace kestovan::textutil {

namespace {

// Walks the extended grapheme cluster boundaries of a UTF-8 text, as byte offsets.
class Clusters {
 public:
  explicit Clusters(std::string_view s) : s_(s) {
    if (s.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) {
      text_ = nullptr;
      return;
    }
    iter_ = iterator();
    if (iter_ == nullptr) return;
    iter_->setText(text_, status);
    if (U_FAILURE(status)) iter_ = nullptr;
  }
  // The thread's iterator keeps a stale reference to the text; every use sets a new text first.
  ~Clusters() {
    if (text_ != nullptr) utext_close(text_);
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // The end of the next cluster; npos once the text is used up.
  size_t Next() {
    if (pos_ >= s_.size()) return std::string_view::npos;
    if (iter_ != nullptr) {
      int32_t next = iter_->next();
      pos_ = next == icu::BreakIterator::DONE ? s_.size() : static_cast<size_t>(next);
    } else {
      // Without segmentation data, code points are the best units there are.
      size_t size = 0;
      base::DecodeRune(s_, pos_, size);
      pos_ += size;
    }
    return pos_;
  }

 private:
  // One character break iterator per thread: making one loads its rules, which is slow.
  static icu::BreakIterator* iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> cached = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> it(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) it.reset();
      return it;
    }();
    return cached.get();
  }

  std::string_view s_;
  UText* text_ = nullptr;
  icu::BreakIterator* iter_ = nullptr;
  size_t pos_ = 0;
};

// The ends of the first (at most) n clusters.
std::vector<size_t> collectGraphemes(std::string_view s, size_t n) {
  std::vector<size_t> ends;
  Clusters clusters(s);
  while (ends.size() < n) {
    size_t end = clusters.Next();
    if (end == std::string_view::npos) break;
    ends.push_back(end);
  }
  return ends;
}

size_t countGraphemes(std::string_view s) {
  size_t count = 0;
  Clusters clusters(s);
  while (clusters.Next() != std::string_view::npos) ++count;
  return count;
}

}  // namespace

std::string FitGraphemeBytes(std::string_view s, long budget) {
  if (budget <= 0 || s.empty()) return {};
  const size_t limit = static_cast<size_t>(budget);
  Clusters clusters(s);
  size_t fitted = 0;
  for (size_t end = clusters.Next(); end != std::string_view::npos; end = clusters.Next()) {
    if (end > limit) return std::string(s.substr(0, fitted == 0 ? end : fitted));
    fitted = end;
    if (end == limit) break;
  }
  return std::string(s.substr(0, fitted));
}

std::string ClipGraphemes(std::string_view s, long limit, std::string_view suffix) {
  const size_t n = limit < 1 ? 1 : static_cast<size_t>(limit);
  const auto ends = collectGraphemes(s, n + 1);
  if (ends.size() <= n) return std::string(s);
  const size_t k = countGraphemes(suffix);
  if (n > k) {
    std::string out(s.substr(0, ends[n - k - 1]));
    out += suffix;
    return out;
  }
  return std::string(s.substr(0, ends[0]));
}

std::string TruncateGraphemes(std::string_view s, long limit, std::string_view suffix) {
  const size_t n = limit < 0 ? 0 : static_cast<size_t>(limit);
  const auto ends = collectGraphemes(s, n + 1);
  if (ends.size() <= n) return std::string(s);
  std::string out(s.substr(0, n == 0 ? 0 : ends[n - 1]));
  out += suffix;
  return out;
}

}  // namespace kestovan::textutil
