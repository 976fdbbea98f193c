#pragma once
// The table every benchmark ends with: figure, value, target, and the ratio the target is
// stated in (the value over its limit, or over the baseline it is measured against), with a
// verdict, so a closing note can quote a row as it stands.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class Report {
 public:
  explicit Report(std::string title) : title_(std::move(title)) {}

  // A figure with a target: met when ratio <= limit; an absent ratio (nothing could be
  // measured) counts as missed.
  void add(std::string figure, std::string value, std::string target, std::optional<double> ratio,
           double limit);
  // A yes-or-no figure: the verdict is given.
  void check(std::string figure, std::string value, std::string target, bool met);
  // A figure shown for context, without a target.
  void note(std::string figure, std::string value);

  void print(std::FILE* out = stdout) const;
  // How many figures with a target missed it.
  std::size_t missed() const;

 private:
  struct Row {
    std::string figure, value, target;
    std::string ratio;        // as printed
    std::optional<bool> met;  // absent: no target
  };
  std::string title_;
  std::vector<Row> rows_;
};

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
