// Fuzz target for what crosses the local control channel and its endpoint file: the request
// envelope (the server's side), the response (the client's side) and the endpoint file as
// `decode_endpoint` reads it from a descriptor. A value read and written again reads back
// equal; a refused endpoint gives one of the reader's own sentences.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi/control/records.h"
#include "torvi/control/sentences.h"
#include "../fuzz_target.h"

namespace control_records_fuzz {

namespace {

void check(bool property) {
    if (!property) std::abort();
}

template <typename Reader>
void round_trip(std::string_view text, Reader read) {
    const auto value = read(text);
    if (!value) return;
    const auto written = torvi_control::encode(*value);
    const auto back = read(written);
    check(back && *back == *value);
    check(torvi_control::encode(*back) == written);
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    namespace control = torvi_control;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, [](std::string_view t) { return control::read_envelope(t); });
    round_trip(text, [](std::string_view t) { return control::read_response(t); });
    round_trip(text, [](std::string_view t) { return control::read_endpoint(t); });

    const int fd = ::memfd_create("endpoint", MFD_CLOEXEC);
    check(fd >= 0);
    check(::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0);
    const auto endpoint = control::decode_endpoint(control::FileHandle(fd));
    if (endpoint) {
        check(endpoint->capability.size() == control::kCapabilityLength);
        check(control::read_endpoint(control::encode(*endpoint)).has_value());
    } else {
        check(endpoint.error() == control::sentences::privacy ||
              endpoint.error() == control::sentences::invalid_endpoint ||
              endpoint.error() == control::sentences::unavailable);
    }
    return 0;
}

}  // namespace control_records_fuzz
