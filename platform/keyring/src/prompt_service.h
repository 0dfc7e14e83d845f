// A Secret Service proxy whose unlock prompts always end: when the user
// dismisses the prompt the call fails with SECRET_ERROR_IS_LOCKED (libsecret's
// own handling completes nothing then, and its caller waits for good), and
// when the call's cancellable fires the call fails with G_IO_ERROR_CANCELLED at
// once, without waiting for the service to confirm the prompt's dismissal.
#pragma once

#include <libsecret/secret.h>

namespace torvi::platform {

// The GType of that proxy, a subclass of SecretService; open it with
// secret_service_open_sync.
GType prompt_service_type();

}  // namespace torvi::platform
