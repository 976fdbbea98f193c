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

#include "quarnel-base/result.hpp"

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

// Called on the notifier's own thread (and on the caller's, from retry_failed); it must not
// block for long.
using Callback = std::function<void(Notification)>;

// For tests: the errno with which the watch of `folder` is to fail (as when the kernel's
// limit of watches is reached), or 0 to watch it.
using FaultHook = std::function<int(const std::filesystem::path& folder)>;

class Notifier {
 public:
  // Starts the notifier's thread. The callback is destroyed when that thread ends (when the
  // notifier is destroyed or the kernel interface fails for good), so a callback that owns
  // the sending end of a channel closes it then.
  // Fails with the system's error text.
  static quarnel_base::Result<std::unique_ptr<Notifier>> create(Callback callback, FaultHook fault = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `path`: a folder (with everything below it when recursive) or a single file.
  // A path that does not exist yet, or no longer, is watched once it does: its nearest
  // existing folder is watched meanwhile, and when the path appears (also as a folder made
  // again after it was removed or renamed away) it is armed and what it holds is reported as
  // changed. Fails with the reason when the path cannot be watched now for another cause (no
  // watches left, a file on the way); the request is kept all the same and retry_failed tries
  // it again. Watches add up; none is ever taken back.
  quarnel_base::Result<quarnel_base::Done> watch(const std::filesystem::path& path, Mode mode);

  // Tries again the watches that failed: paths given to watch, and folders inside recursive
  // watches whose own watch failed (reported then as an Error, once, and again only when a
  // folder's failure changes). What a folder armed now holds is reported as changed, since
  // nothing was seen of it before; failures that changed are reported in one Error.
  void retry_failed();

  struct Impl;

 private:
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel_platform::notifier
