#pragma once
// Whether this build has the test hooks: kill points act only then, so a
// kill-point test skips itself in other builds. A constant, so that no test
// source defines the macro for the sources compiled after it.

namespace torvi_client::testing {

#if defined(TORVI_TEST_HOOKS) && TORVI_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

}  // namespace torvi_client::testing
