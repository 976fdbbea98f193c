#pragma once
// A file-system change notifier over inotify. Watches are held per directory: a watch on a
// file is a filtered watch on its folder, because renaming a new file over the old one (how
// agents write atomically) would silently end a watch held on the file itself. Recursive
// watches are emulated: every folder under the watched one gets its own watch, and a folder
// created later is watched and scanned as soon as its creation is seen.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnel_platform::notifier {

enum class Mode { NonRecursive, Recursive };

struct Notification {
  enum class Kind {
    Event,     // something changed at each of `paths`
    Overflow,  // the kernel dropped events: anything watched may have changed
    Error,     // `error` says what failed; the notifier goes on unless its thread ended
  };
  Kind kind = Kind::Event;
  std::vector<std::filesystem::path> paths;
  std::string error;
};

// Called on the notifier's own thread; it must not block for long.
using Callback = std::function<void(Notification)>;

class Notifier {
 public:
  // Starts the notifier's thread. The callback is destroyed when that thread ends (when the
  // notifier is destroyed or the kernel interface fails for good), so a callback that owns
  // the sending end of a channel closes it then.
  static std::unique_ptr<Notifier> create(Callback callback, std::string* error);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `path`: a folder (with everything below it when recursive) or a single file.
  // Watches add up; none is ever taken back. Returns the error text on failure.
  std::optional<std::string> watch(const std::filesystem::path& path, Mode mode);

  struct Impl;

 private:
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel_platform::notifier
