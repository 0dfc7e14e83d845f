// The shared Git fixture under the names these tests use.
#pragma once

#include "torvi/testing/git_fixture.h"

namespace torvi_repositories::testing {

using torvi::testing::GitFixture;
using torvi::testing::quoted;
using torvi::testing::shell;

}  // namespace torvi_repositories::testing
