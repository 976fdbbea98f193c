#pragma once
// Environment and folders for tests that exercise start-up: each change is undone at scope end.
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quarnel_desk::testing {

using quarnel_platform::testing::ScopedEnv;
using quarnel_platform::testing::TempDir;

}  // namespace quarnel_desk::testing
