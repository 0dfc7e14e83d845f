#pragma once
// The failed results of the client's operations: a sentence as the
// unexpected ClientError, and the two sentences most checks return. Internal
// to the client.

#include <expected>
#include <string_view>

#include "torvi_client/client_error.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

inline std::unexpected<ClientError> failure(std::string_view sentence) {
    return std::unexpected(ClientError(sentence));
}

// The cache database could not be read or written; the sentence names a full disk when the
// SQLite call that just failed on this thread found one.
inline std::unexpected<ClientError> cache_failed() {
    return failure(sqlite::take_disk_full() ? sentences::cache_disk_full : sentences::cache_failed);
}

// Whether a sentence is the cache failure's, with or without the full disk.
inline bool is_cache_failure(std::string_view sentence) {
    return sentence == sentences::cache_failed || sentence == sentences::cache_disk_full;
}

// A reply, or a row kept from one, that is not of the form the service sends.
inline std::unexpected<ClientError> unsupported() { return failure(sentences::unsupported_data); }

}  // namespace torvi_client
