#pragma once
// Environment and folders for tests that exercise start-up: each change is undone at scope end.
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::testing {

using quarnel_base::testing::ScopedEnv;
using quarnel_base::testing::TempDir;

}  // namespace quarnel_desk::testing
