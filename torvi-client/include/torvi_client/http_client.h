#pragma once
// The settings of the workspace service's HTTP client, shared by the
// coordinator and the enrollment client: redirects never followed, no proxy,
// 5 seconds to connect, 15 seconds for a whole request including its body,
// and only the public roots built into the executable. Plain HTTP is allowed
// for loopback hosts, the one place the origin check allows it. Pure; any
// thread.

#include "torvi/platform/http_client.h"

namespace torvi_client {

torvi::platform::HttpClientSettings http_client();

}  // namespace torvi_client
