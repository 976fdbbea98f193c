#include "platform/notifier.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quarnel-base/io.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_platform::notifier {

namespace fs = std::filesystem;

namespace {

// IN_CLOSE_WRITE is left out: every write that matters already shows as IN_MODIFY, and at a
// thousand appends a second the extra event only costs wake-ups. IN_ATTRIB is kept because
// touching a heartbeat file changes nothing but its modification time.
constexpr std::uint32_t MASK = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;

constexpr auto MIN_GAP = std::chrono::milliseconds(5);
// How many times one request looks again for its path when the folders on the way are made
// or removed while it looks; past that it waits on the folder it found last.
constexpr int SETTLE_ROUNDS = 16;

std::string errno_text(int err) { return std::strerror(err); }

using quarnel_base::Done;
using quarnel_base::Err;
// A step that worked, or the errno of why not.
using Errno = quarnel_base::Result<Done, int>;

struct DirWatch {
  fs::path path;
  bool whole = false;           // every entry of the folder is reported
  bool recursive = false;       // folders created inside get watched too
  std::set<std::string> files;  // names reported when the folder is not watched whole
  // Names on the way to a requested path that does not exist yet: any event on one of them
  // means the requests may be armed now. They are not reported.
  std::set<std::string> awaited;
  dev_t dev = 0;  // the folder's identity when it was watched under `path`
  ino_t ino = 0;
};

// Records which folder `path` named when its watch was added.
void remember_identity(DirWatch& d) {
  struct stat st {};
  if (::stat(d.path.c_str(), &st) == 0) {
    d.dev = st.st_dev;
    d.ino = st.st_ino;
  }
}

bool names_same_folder(const DirWatch& d) {
  struct stat st {};
  return ::stat(d.path.c_str(), &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto it = dir.begin(); it != dir.end(); ++it, ++p) {
    if (p == path.end() || *p != *it) return false;
  }
  return true;
}

// Paths of one read, each once, in the order first seen.
struct PathList {
  std::vector<fs::path> paths;
  std::unordered_set<std::string> seen;
  void add(fs::path p) {
    if (seen.insert(p.native()).second) paths.push_back(std::move(p));
  }
};

}  // namespace

// A watch as it was asked for. inotify ties a watch to a folder's inode, so removing the
// folder ends it, and a path that does not exist cannot be watched at all. The request is
// kept, and while its path is missing its nearest existing folder is watched for the next
// name on the way; when that name appears the request is armed, or waits one folder deeper.
// So a watch on a path behaves as one would expect, with no clock: the kernel says when.
struct Request {
  fs::path path;
  Mode mode;
  int wd = -1;     // -1 while waiting for the path to exist (again) or after a failure
  int failed = 0;  // the errno of the last failed arming; such a request waits for retry_failed
};

struct Notifier::Impl {
  quarnel_base::UniqueFd ifd;
  quarnel_base::UniqueFd efd;
  std::mutex mu;  // guards by_wd and requests
  std::unordered_map<int, DirWatch> by_wd;
  std::vector<Request> requests;
  // Folders inside recursive watches whose own watch failed, each with the errno it failed
  // with last; guarded by mu.
  std::map<fs::path, int> failed;
  FaultHook fault;
  std::mutex cb_mu;
  Callback cb;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      // A failed wake-up would leave join() hanging; eventfd writes of 1 cannot fail short
      // of a counter overflow, which a single writer never reaches.
      [[maybe_unused]] auto r = ::write(efd.get(), &one, sizeof one);
      thread.join();
    }
  }

  void deliver(Notification n) {
    std::lock_guard lock(cb_mu);
    if (cb) cb(std::move(n));
  }

  // Called with mu held. `report` collects what a scan of a newly created folder finds, since
  // entries made before its watch existed raised no event of their own. The error is an errno.
  Errno add_dir(const fs::path& path, bool recursive, PathList* report, std::vector<std::string>& errors,
                bool top, int* wd_out = nullptr) {
    const std::uint32_t flags = MASK | IN_ONLYDIR | (top ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    if (const int refused = fault ? fault(path) : 0) return Err{refused};
    const int wd = inotify_add_watch(ifd.get(), path.c_str(), flags);
    if (wd < 0) return Err{errno};
    if (wd_out) *wd_out = wd;
    DirWatch& d = by_wd[wd];
    d.path = path;
    remember_identity(d);
    d.whole = true;
    d.recursive = d.recursive || recursive;
    if (!recursive) return Done{};
    std::error_code ec;
    fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Done{};  // the folder went away or is unreadable; its watch still holds
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path child = it->path();
      if (report) report->add(child);
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec)) add_subdir(child, report, errors);
    }
    return Done{};
  }

  // Called with mu held: a folder found inside a recursive watch. One whose watch fails (the
  // kernel's limit of watches reached) is kept for retry_failed; one removed again before its
  // watch was added is no failure. A failure is reported when it is new or differs from the
  // folder's last one: with the table full, every retry and every rescan fails again, and
  // saying so each time floods standard error.
  void add_subdir(const fs::path& child, PathList* report, std::vector<std::string>& errors) {
    auto added = add_dir(child, true, report, errors, false);
    if (added || added.error() == ENOENT) {
      failed.erase(child);
      return;
    }
    auto [it, fresh] = failed.try_emplace(child, added.error());
    if (!fresh && it->second == added.error()) return;
    it->second = added.error();
    errors.push_back("watch " + child.string() + ": " + errno_text(added.error()));
  }

  // Called with mu held. True when `path` lies below a folder that is watched recursively.
  bool inside_recursive_watch(const fs::path& path) const {
    for (const auto& [wd, d] : by_wd) {
      if (d.recursive && d.path != path && lies_under(path, d.path)) return true;
    }
    return false;
  }

  // Called with mu held. `report`, when given, collects the path (and what a folder holds),
  // because changes made while the path was unwatched raised no event. The error is an errno.
  Errno arm(Request& req, PathList* report, std::vector<std::string>& errors) {
    struct stat st {};
    if (::stat(req.path.c_str(), &st) != 0) return Err{errno};
    if (S_ISDIR(st.st_mode)) {
      int wd = -1;
      auto added = add_dir(req.path, req.mode == Mode::Recursive, report, errors, true, &wd);
      if (!added) return added;
      req.wd = wd;
      if (report) {
        report->add(req.path);
        if (req.mode == Mode::NonRecursive) {
          std::error_code ec;
          for (fs::directory_iterator it(req.path, ec); !ec && it != fs::directory_iterator();
               it.increment(ec)) {
            report->add(it->path());
          }
        }
      }
      return Done{};
    }
    fs::path parent = req.path.parent_path();
    if (parent.empty()) parent = ".";
    const int wd = inotify_add_watch(ifd.get(), parent.c_str(), MASK | IN_ONLYDIR);
    if (wd < 0) return Err{errno};
    DirWatch& d = by_wd[wd];
    if (d.path.empty()) {
      d.path = parent;
      remember_identity(d);
    }
    d.files.insert(req.path.filename().string());
    req.wd = wd;
    if (report && path_exists(req.path)) report->add(req.path);
    return Done{};
  }

  // Called with mu held. Arms the request, or, while its path is missing, marks the next name
  // on the way in its nearest existing folder (watched for that). Done with `req.wd` still -1
  // is a request that waits; the error is an errno.
  Errno settle(Request& req, PathList* report, std::vector<std::string>& errors) {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
      auto armed = arm(req, report, errors);
      if (armed || armed.error() != ENOENT) return armed;
      fs::path missing = req.path;
      fs::path folder = missing.parent_path();
      while (!folder.empty() && folder != missing && !is_folder(folder)) {
        missing = folder;
        folder = folder.parent_path();
      }
      if (folder.empty() || folder == missing) return Err{ENOENT};
      const int wd = inotify_add_watch(ifd.get(), folder.c_str(), MASK | IN_ONLYDIR);
      if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // the folder went meanwhile
        return Err{errno};
      }
      DirWatch& d = by_wd[wd];
      if (d.path.empty()) {
        d.path = folder;
        remember_identity(d);
      }
      d.awaited.insert(missing.filename().string());
      // Made between the look and the watch, its creation raised no event here.
      if (!path_exists(missing)) return Done{};
    }
    return Done{};
  }

  // Called with mu held, after events that may let waiting requests be armed: a name they
  // await appeared, or watches ended. The marks are laid again from scratch, and a folder
  // watched only for them is let go once no request awaits anything there.
  void settle_waiting(PathList& out, std::vector<std::string>& errors) {
    for (auto& [wd, d] : by_wd) d.awaited.clear();
    for (auto& r : requests) {
      if (r.wd >= 0 || r.failed) continue;
      if (auto s = settle(r, &out, errors); !s) {
        r.failed = s.error();
        errors.push_back("watch " + r.path.string() + ": " + errno_text(s.error()));
      }
    }
    std::vector<int> idle;
    for (const auto& [wd, d] : by_wd) {
      if (!d.whole && !d.recursive && d.files.empty() && d.awaited.empty()) idle.push_back(wd);
    }
    for (int wd : idle) {
      inotify_rm_watch(ifd.get(), wd);
      by_wd.erase(wd);
    }
  }

  // Called with mu held, when the folder of `wd` was renamed. A folder moved within a recursive
  // watch was already watched again under its new name; one moved elsewhere keeps its inotify
  // watch, which would go on reporting changes under a name that is no longer its own and never
  // see the folder made at the old name. Such watches (the folder's and those below it) are
  // dropped, and the requests they served wait for their path to exist again.
  void drop_moved(int wd) {
    const fs::path moved = by_wd.at(wd).path;
    std::vector<int> stale;
    for (const auto& [w, d] : by_wd) {
      if (lies_under(d.path, moved) && !names_same_folder(d)) stale.push_back(w);
    }
    for (int w : stale) {
      inotify_rm_watch(ifd.get(), w);  // its IN_IGNORED then finds no entry and is skipped
      by_wd.erase(w);
      for (auto& r : requests) {
        if (r.wd == w) r.wd = -1;
      }
    }
  }

  void handle(const char* buf, ssize_t len, PathList& out, bool& overflow, std::vector<std::string>& errors) {
    std::lock_guard lock(mu);
    bool resettle = false;
    for (ssize_t off = 0; off < len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto it = by_wd.find(ev.wd);
      if (it == by_wd.end()) continue;
      if (ev.mask & IN_IGNORED) {
        by_wd.erase(it);
        for (auto& r : requests) {
          if (r.wd == ev.wd) r.wd = -1;
        }
        resettle = true;
        continue;
      }
      const DirWatch& d = it->second;
      if (ev.len == 0 || name[0] == '\0') {
        if (d.whole) out.add(d.path);
        if (ev.mask & IN_MOVE_SELF) {
          drop_moved(ev.wd);
          resettle = true;
        }
        continue;
      }
      const std::string entry(name);
      if (d.awaited.count(entry)) resettle = true;
      fs::path child = d.path / entry;
      const bool recursive = d.recursive;
      if (d.whole || d.files.count(entry)) out.add(child);
      if (recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        add_subdir(child, &out, errors);
      }
    }
    if (overflow) {
      // Folders created while events were being dropped have no watch yet.
      std::vector<fs::path> recursive_dirs;
      for (const auto& [wd, d] : by_wd) {
        if (d.recursive) recursive_dirs.push_back(d.path);
      }
      for (const auto& p : recursive_dirs) add_dir(p, true, nullptr, errors, false);
      resettle = true;  // so may a path a request waits for
    }
    if (resettle) settle_waiting(out, errors);
  }

  void run() {
    // Headers are copied out before use, so the buffer needs no particular alignment.
    std::vector<char> buf(64 * 1024);
    std::optional<std::chrono::steady_clock::time_point> last_delivery;
    for (;;) {
      // Under a steady stream of writes (a log appended a thousand times a second), each
      // write would be a wake-up here and one more in the receiver. Holding reads for a few
      // milliseconds after a delivery lets the kernel merge repeated modifications into one
      // event; the first change after a quiet spell is still delivered at once.
      if (last_delivery) {
        const auto left = *last_delivery + MIN_GAP - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
          pollfd stop{efd.get(), POLLIN, 0};
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          if (::poll(&stop, 1, static_cast<int>(ms)) > 0) break;
        }
        last_delivery.reset();
      }
      pollfd fds[2] = {{ifd.get(), POLLIN, 0}, {efd.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;  // round again: what is waiting may have changed meanwhile
        deliver({Notification::Kind::Error, {}, "poll: " + errno_text(errno)});
        break;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = quarnel_base::retry_eintr([&] { return ::read(ifd.get(), buf.data(), buf.size()); });
      if (n < 0) {
        if (errno == EAGAIN) continue;
        deliver({Notification::Kind::Error, {}, "read: " + errno_text(errno)});
        break;
      }
      PathList out;
      bool overflow = false;
      std::vector<std::string> errors;
      handle(buf.data(), n, out, overflow, errors);
      if (overflow) deliver({Notification::Kind::Overflow, {}, {}});
      if (!out.paths.empty()) {
        deliver({Notification::Kind::Event, std::move(out.paths), {}});
        last_delivery = std::chrono::steady_clock::now();
      }
      for (auto& e : errors) deliver({Notification::Kind::Error, {}, std::move(e)});
    }
    Callback done;
    {
      std::lock_guard lock(cb_mu);
      done = std::move(cb);
      cb = nullptr;
    }
  }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Notifier::~Notifier() = default;

quarnel_base::Result<std::unique_ptr<Notifier>> Notifier::create(Callback callback, FaultHook fault) {
  auto impl = std::make_unique<Impl>();
  impl->fault = std::move(fault);
  impl->ifd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->ifd) return Err{errno_text(errno)};
  impl->efd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->efd) return Err{errno_text(errno)};
  impl->cb = std::move(callback);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "quarnel-notify");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

quarnel_base::Result<quarnel_base::Done> Notifier::watch(const fs::path& path, Mode mode) {
  std::vector<std::string> errors;
  Errno armed = Done{};
  {
    std::lock_guard lock(impl_->mu);
    Request req{path, mode};
    armed = impl_->settle(req, nullptr, errors);
    if (!armed) req.failed = armed.error();
    impl_->requests.push_back(std::move(req));
  }
  for (auto& e : errors) impl_->deliver({Notification::Kind::Error, {}, std::move(e)});
  if (!armed) return quarnel_base::Err{errno_text(armed.error())};
  return quarnel_base::Done{};
}

void Notifier::retry_failed() {
  PathList back;
  std::vector<std::string> errors;
  {
    std::lock_guard lock(impl_->mu);
    std::vector<fs::path> todo;
    for (const auto& [p, err] : impl_->failed) todo.push_back(p);
    for (const auto& p : todo) {
      if (!impl_->failed.count(p)) continue;  // armed meanwhile, inside an earlier one
      if (!impl_->inside_recursive_watch(p)) {
        impl_->failed.erase(p);  // its watch went with the folder above it
        continue;
      }
      impl_->add_subdir(p, &back, errors);
      if (!impl_->failed.count(p)) back.add(p);
    }
    for (auto& r : impl_->requests) {
      if (!r.failed) continue;
      auto settled = impl_->settle(r, &back, errors);
      if (settled) {
        r.failed = 0;
      } else if (settled.error() != r.failed) {
        r.failed = settled.error();
        errors.push_back("watch " + r.path.string() + ": " + errno_text(settled.error()));
      }
    }
  }
  if (!back.paths.empty()) impl_->deliver({Notification::Kind::Event, std::move(back.paths), {}});
  // Failures that changed or are new; a table that fills up fails many folders at once, so one
  // line says so for the whole round.
  if (!errors.empty()) {
    std::string text = errors.front();
    if (errors.size() > 1) text += " (and " + std::to_string(errors.size() - 1) + " more)";
    impl_->deliver({Notification::Kind::Error, {}, std::move(text)});
  }
}

}  // namespace quarnel_platform::notifier
