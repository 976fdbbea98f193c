/*
 * Builds a benchmark's result table and prints it as a pipe-separated table whose columns are
 * sized to their widest cell. add, check and note each append one row: add derives the verdict
 * from ratio and limit, check takes it as given, and note gives no target. print closes with
 * missed()'s count.
 */
#include "common/report.hpp"

#include <algorithm>
#include <cstdarg>

namespace bench {

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than 511 characters is cut off, as vsnprintf writes at most the buffer's size,
  // terminating null included.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void Report::add(std::string figure, std::string value, std::string target, std::optional<double> ratio,
                 double limit) {
  // For example, ratio 1.31 with limit 1.3 prints "1.31 OVER"; an absent ratio is never met.
  const bool met = ratio && *ratio <= limit;
  std::string text = ratio ? format("%.2f %s", *ratio, met ? "ok" : "OVER") : "not measured";
  rows_.push_back({std::move(figure), std::move(value), std::move(target), std::move(text), met});
}

void Report::check(std::string figure, std::string value, std::string target, bool met) {
  rows_.push_back({std::move(figure), std::move(value), std::move(target), met ? "ok" : "FAILED", met});
}

void Report::note(std::string figure, std::string value) {
  rows_.push_back({std::move(figure), std::move(value), "-", "-", std::nullopt});
}

std::size_t Report::missed() const {
  // Rows from note carry no verdict and are skipped here.
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.met && !*r.met; }));
}

void Report::print(std::FILE* out) const {
  // Each width starts at its header's length, so the header always fits.
  std::size_t wf = 6, wv = 5, wt = 6, wr = 5;
  for (const auto& r : rows_) {
    wf = std::max(wf, r.figure.size());
    wv = std::max(wv, r.value.size());
    wt = std::max(wt, r.target.size());
    wr = std::max(wr, r.ratio.size());
  }
  const auto w = [](std::size_t n) { return static_cast<int>(n); };
  // The rule is two dashes wider than its column, covering the padding spaces on either side of a
  // cell.
  const auto rule = [](std::size_t n) { return std::string(n + 2, '-'); };
  std::fprintf(out, "\n%s\n", title_.c_str());
  std::fprintf(out, "| %-*s | %-*s | %-*s | %-*s |\n", w(wf), "figure", w(wv), "value", w(wt), "target",
               w(wr), "ratio");
  std::fprintf(out, "|%s|%s|%s|%s|\n", rule(wf).c_str(), rule(wv).c_str(), rule(wt).c_str(),
               rule(wr).c_str());
  for (const auto& r : rows_) {
    std::fprintf(out, "| %-*s | %-*s | %-*s | %-*s |\n", w(wf), r.figure.c_str(), w(wv), r.value.c_str(),
                 w(wt), r.target.c_str(), w(wr), r.ratio.c_str());
  }
  const std::size_t n = missed();
  std::fprintf(out, "%s\n", n == 0 ? "every target met" : format("%zu target(s) missed", n).c_str());
  std::fflush(out);
}

}  // namespace bench
