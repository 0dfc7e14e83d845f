#pragma once
// The failed results of the client's operations: a sentence as the
// unexpected ClientError, and the two sentences most checks return. Internal
// to the client.

#include <expected>
#include <string_view>

#include "torvi_client/client_error.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

inline std::unexpected<ClientError> failure(std::string_view sentence) {
    return std::unexpected(ClientError(sentence));
}

// The cache database could not be read or written.
inline std::unexpected<ClientError> cache_failed() { return failure(sentences::cache_failed); }

// A reply, or a row kept from one, that is not of the form the service sends.
inline std::unexpected<ClientError> unsupported() { return failure(sentences::unsupported_data); }

}  // namespace torvi_client
