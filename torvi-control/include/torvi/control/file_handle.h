// The control channel's descriptors are the platform's owned ones.
#pragma once

#include "torvi/platform/file_handle.h"

namespace torvi_control {

using torvi::platform::FileHandle;

}  // namespace torvi_control
