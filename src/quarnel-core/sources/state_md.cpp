#include "quarnel-core/sources/state_md.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/warn.hpp"

namespace quarnel_core::sources::state_md {

namespace {

constexpr std::size_t PHASE_LIMIT = 80;
constexpr std::size_t SUMMARY_LIMIT = 200;
constexpr std::size_t BOLD_LIMIT = 160;
// A prose line shorter than this is no summary.
constexpr std::size_t PROSE_MIN = 30;

using Slot = std::optional<std::string>;

// Bold markers and backticks are formatting, not text.
std::string clean(std::string_view s) {
  std::string unbolded;
  unbolded.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "**") == 0) {
      ++i;
    } else {
      unbolded += s[i];
    }
  }
  std::erase(unbolded, '`');
  return unbolded;
}

std::string_view strip_underscores(std::string_view s) {
  const auto first = s.find_first_not_of('_');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('_') - first + 1);
}

// The first sentence: the text before its first ideographic or ASCII full stop.
std::string_view first_sentence(std::string_view s) {
  return s.substr(0, std::min(s.find("\u3002"), s.find('.')));
}

// The labelled bullets fill the slots they find empty; the first usable bullet of each wins.
void bullet_pass(const std::vector<std::string_view>& lines, Slot& phase, Slot& summary) {
  struct Label {
    std::string_view text;
    std::size_t limit;
    Slot& slot;
  };
  const std::array<Label, 2> labels{
      {{"Current phase:", PHASE_LIMIT, phase}, {"Phase judgment:", SUMMARY_LIMIT, summary}}};
  for (std::string_view raw : lines) {
    if (phase && summary) return;
    const std::string_view line = quarnel_base::trim(raw);
    if (!line.starts_with("- ")) continue;
    const std::string_view rest = line.substr(2);
    for (const Label& label : labels) {
      if (label.slot || !rest.starts_with(label.text)) continue;
      // Underscores go before white space, so "_x_" loses them and " _x_" keeps the first.
      const std::string cleaned = clean(rest.substr(label.text.size()));
      const std::string_view value = quarnel_base::trim(strip_underscores(cleaned));
      if (value.empty()) continue;
      label.slot = std::string(quarnel_base::take_chars(first_sentence(value), label.limit));
    }
  }
}

bool is_heading(std::string_view line_without_indent) {
  return line_without_indent.starts_with("## ") || line_without_indent.starts_with("### ");
}

// A leading word such as "3.1", "P2" or "2." numbers the section and is not part of its name.
std::string_view without_section_number(std::string_view title) {
  const auto blank = title.find(' ');
  if (blank == std::string_view::npos) return title;
  const std::string_view word = title.substr(0, blank);
  const bool has_digit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool numbering = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '.';
  });
  if (!has_digit || !numbering) return title;
  return quarnel_base::trim_start(title.substr(blank + 1));
}

bool starts_non_prose(std::string_view line) {
  return line.starts_with('#') || line.starts_with('|') || line.starts_with('-') || line.starts_with('*') ||
         line.starts_with("> ");
}

// The phase from the heading, and the summary from the body's first prose line of some length,
// else from its first bold span when nothing gave a summary yet.
void read_section(std::string_view heading, std::string_view body, Slot& phase, Slot& summary) {
  // A heading begins with "## " or "### ", so something other than "#" always follows.
  const std::string_view title =
      without_section_number(quarnel_base::trim(heading.substr(heading.find_first_not_of('#'))));
  const std::string_view name = quarnel_base::trim(title.substr(0, title.find("\u2014")));
  phase = std::string(quarnel_base::take_chars(name.empty() ? title : name, PHASE_LIMIT));

  for (std::string_view raw : quarnel_base::split_lines(body)) {
    const std::string_view line = quarnel_base::trim(raw);
    if (line.empty() || starts_non_prose(line)) continue;
    const std::string cleaned = clean(line);
    if (quarnel_base::char_count(cleaned) < PROSE_MIN) continue;
    summary = std::string(quarnel_base::take_chars(cleaned, SUMMARY_LIMIT));
    return;
  }
  if (!summary) summary = first_bold(body);
}

// The first section whose heading is not archived decides the phase.
void section_pass(const std::vector<std::string_view>& lines, Slot& phase, Slot& summary) {
  std::optional<std::string_view> heading;
  std::string body;
  const auto section_decides = [&] {
    if (!heading || looks_archived(*heading)) return false;
    read_section(*heading, body, phase, summary);
    return true;
  };
  for (std::string_view line : lines) {
    const std::string_view unindented = quarnel_base::trim_start(line);
    if (is_heading(unindented)) {
      if (section_decides()) return;
      heading = unindented;
      body.clear();
    } else if (heading && !looks_archived(*heading)) {
      body.append(line);
      body += '\n';
    }
  }
  section_decides();
}

Json text_or_null(const Slot& s) { return s ? Json(*s) : Json(nullptr); }

Json result(const Slot& phase, const Slot& summary) {
  Json out = Json::object();
  out["phase"] = text_or_null(phase);
  out["summary"] = text_or_null(summary);
  return out;
}

}  // namespace

bool looks_archived(std::string_view heading) {
  std::string lower(heading);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("edt") != std::string::npos || lower.find("utc") != std::string::npos ||
         lower.find("\u66f4\u65b0") != std::string::npos;
}

std::optional<std::string> first_bold(std::string_view text) {
  for (std::size_t from = 0;;) {
    const auto open = text.find("**", from);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find("**", open + 2);
    const std::string_view bold = quarnel_base::trim(
        close == std::string_view::npos ? text.substr(open + 2) : text.substr(open + 2, close - open - 2));
    if (!bold.empty()) return std::string(quarnel_base::take_chars(bold, BOLD_LIMIT));
    if (close == std::string_view::npos) return std::nullopt;
    from = close + 2;
  }
}

Json parse(std::string_view text) {
  const std::vector<std::string_view> lines = quarnel_base::split_lines(text);
  Slot phase, summary;
  bullet_pass(lines, phase, summary);
  if (!phase) section_pass(lines, phase, summary);
  return result(phase, summary);
}

Json load(const std::filesystem::path& project_dir) {
  try {
    if (auto text = quarnel_base::read_text_file(project_dir / ".quarnel" / "STATE.md", MAX_FILE_BYTES))
      return parse(*text);
  } catch (const std::bad_alloc&) {
    // A file too large to hold reads as unreadable.
    quarnel_base::warn_once("sprint state read failed: out of memory");
  }
  return result(std::nullopt, std::nullopt);
}

}  // namespace quarnel_core::sources::state_md
