#pragma once
// The updater service's settings. Checking and installing arrive with the update offer; until
// then the service only holds what it will need.
#include <string>

namespace quarnel_desk::shell {

struct UpdaterService {
  std::string endpoint;
  std::string pubkey;
};

}  // namespace quarnel_desk::shell
