#pragma once
// What changed among one folder's entries between two looks, from inotify, read without a
// thread of its own. The kernel queues a change before the call that makes it returns, so a
// look sees every change made before it; whatever it cannot account for reads as "lost".
#include <sys/types.h>

#include <string>
#include <unordered_set>

#include "quarnel-base/unique_fd.hpp"

namespace quarnel_platform {

class FolderJournal {
 public:
  struct Changes {
    // Anything may have changed: never armed, the kernel's queue overflowed, the folder
    // itself was changed, moved, removed or unmounted, or another folder is asked about.
    bool lost = true;
    // An entry was created, removed or moved in or out, so the listing may differ.
    bool entries = false;
    // The entries whose content, times or permissions may have changed, or that came or went.
    std::unordered_set<std::string> names;
    // Of those, the ones made anew (a file, folder, link or node), the ones something was
    // renamed onto, and the ones removed or moved away; a name can be in more than one.
    std::unordered_set<std::string> created, renamed_onto, went;
    // The file system replaces the target of a rename over an existing entry in place, so such a
    // rename leaves the listing's order as it was. Elsewhere the entry may move in the listing.
    bool renames_keep_place = false;
  };

  // Starts a new journal of the folder open at dir_fd, dropping the old one. False (and
  // disarmed) when inotify cannot be had, or when the folder lies on a file system whose
  // changes can come from elsewhere (a network share, a user-space file system), which no
  // local notification would report.
  bool arm(int dir_fd);
  void disarm();

  // What was queued since arm or the last take, for the folder open at dir_fd; lost when that
  // is not the folder armed. Afterwards the journal starts again from empty.
  Changes take(int dir_fd);

 private:
  quarnel_base::UniqueFd ifd_;
  int wd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool renames_keep_place_ = false;
  bool broken_ = false;  // a change that made the journal incomplete is pending
};

}  // namespace quarnel_platform
