#pragma once
// The device tokens that windows and shells stored for their caches, taken out of the session's
// keyring. That keyring is the whole test run's, and a token left there would answer a later
// test whose fake happens to serve the same port. Each cache file in a data directory is named
// by its token's account.

#include <filesystem>

namespace torvi::testing {

// Now.
void forget_device_tokens(const std::filesystem::path& data_directory);

// When the current test ends, with those of the directory as it is now: a later window of the
// same test and data directory still finds them.
void forget_device_tokens_at_test_end(const std::filesystem::path& data_directory);

}  // namespace torvi::testing
