// Reading the server's reply on the client's side: the length-prefixed
// Response frame of one connection. Internal to the client; blocks its thread.
#pragma once

#include <expected>

#include "torvi/control/client.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/records.h"

namespace torvi_control {

// The Response of the frame on `fd` before the deadline, reading the 4-byte
// length and then exactly that many bytes and nothing after them; a length of
// zero or above the response limit is refused before any body byte is read.
// Fails with the incomplete, response-size or malformed-response sentence.
std::expected<Response, RequestError> read_reply(int fd, Deadline deadline);

}  // namespace torvi_control
