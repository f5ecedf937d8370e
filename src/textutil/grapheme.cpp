/*
 * Shortens texts at cluster ends, given as byte offsets that add up the cluster sizes
 * ForEachCluster reports. The two functions with a cluster limit ask for one end more than the
 * limit, which shows whether the text fits without walking all of it. The one with a byte budget
 * needs only the last end that fits.
 */
#include "textutil/grapheme.h"

#include <string>
#include <string_view>
#include <vector>

#include "textutil/cellwidth.h"

namespace kestovan::textutil {

namespace {

// The ends of the first (at most) n clusters, as byte offsets.
std::vector<size_t> collectGraphemes(std::string_view s, size_t n) {
  std::vector<size_t> ends;
  size_t end = 0;
  if (n == 0) return ends;
  ForEachCluster(s, [&](std::string_view cluster, int) {
    end += cluster.size();
    ends.push_back(end);
    return ends.size() < n;
  });
  return ends;
}

size_t countGraphemes(std::string_view s) {
  size_t count = 0;
  ForEachCluster(s, [&](std::string_view, int) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace

std::string FitGraphemeBytes(std::string_view s, long budget) {
  if (budget <= 0 || s.empty()) return {};
  const size_t limit = static_cast<size_t>(budget);
  size_t fitted = 0;
  ForEachCluster(s, [&](std::string_view cluster, int) {
    const size_t end = fitted + cluster.size();
    // Even a first cluster over budget is taken, so that repeated calls make progress.
    if (end > limit && fitted > 0) return false;
    fitted = end;
    // Stops as soon as the budget is used up, or passed by an oversized first cluster.
    return end < limit;
  });
  return std::string(s.substr(0, fitted));
}

std::string ClipGraphemes(std::string_view s, long limit, std::string_view suffix) {
  const size_t n = limit < 1 ? 1 : static_cast<size_t>(limit);
  const auto ends = collectGraphemes(s, n + 1);
  if (ends.size() <= n) return std::string(s);
  const size_t k = countGraphemes(suffix);
  if (n > k) {
    // Keeps n - k clusters, the last of which ends at index n - k - 1: for "hello", a limit of 3
    // and a one-cluster suffix, two are kept, giving "he…".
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
  // With n = 0 there is no last kept cluster to look up, and the result is the suffix alone.
  std::string out(s.substr(0, n == 0 ? 0 : ends[n - 1]));
  out += suffix;
  return out;
}

}  // namespace kestovan::textutil
