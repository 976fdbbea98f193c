#pragma once
// A small JSON file of a folder (a task record) read whole and parsed: by the fast parser, and
// by the ordered one where the fast one's refusal says nothing of whether the text is JSON. One
// reader serves a whole scan, so its buffer and its parser are reused from one file to the next
// and it holds no more than the largest file it read, which the limit bounds.
#include <sys/stat.h>

#include <simdjson.h>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-core/util/dir.hpp"

namespace quarnel_core::util {

class JsonFileReader {
 public:
  // The document of the last read: one of the two when the text is JSON, neither when it is
  // not. Valid until the next read.
  struct Doc {
    const simdjson::dom::element* fast = nullptr;
    const quarnel_base::Json* ordered = nullptr;
  };

  explicit JsonFileReader(std::size_t max_size) : max_size_(max_size) {}
  JsonFileReader(const JsonFileReader&) = delete;
  JsonFileReader& operator=(const JsonFileReader&) = delete;

  // The child file of dir_fd, opened as read_child_bytes opens it (links not followed, only a
  // regular file); nullopt when it cannot be read or holds more than max_size bytes. `st`, when
  // given, receives the status of the file that was read.
  std::optional<Doc> read(int dir_fd, std::string_view name, struct stat* st = nullptr);

 private:
  std::size_t max_size_;
  static constexpr std::size_t FIRST_CAPACITY = std::size_t{64} << 10;
  simdjson::dom::parser parser_;
  bool ready_ = parser_.allocate(FIRST_CAPACITY, quarnel_base::JSON_DEPTH_LIMIT) == simdjson::SUCCESS;
  simdjson::dom::element fast_;
  std::optional<quarnel_base::Json> ordered_;
  ReadBuffer buf_;
};

}  // namespace quarnel_core::util
