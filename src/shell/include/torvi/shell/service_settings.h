#pragma once
// The workspace service's client settings as the desktop uses them: the coordinator's
// opening options and the enrollment client's HTTP settings. Test builds add the PEM
// authority named by TORVI_TEST_CA_FILE (read once), so a driven window trusts the fake
// service's test certificate; other builds trust only the built-in roots. Any thread.

#include "torvi/platform/http_client.h"
#include "torvi_client/coordinator.h"

namespace torvi::shell {

torvi_client::OpenOptions open_options();

platform::HttpClientSettings enrollment_http();

}  // namespace torvi::shell
