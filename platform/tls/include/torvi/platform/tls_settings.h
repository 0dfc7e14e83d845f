#pragma once
// Which certificate authorities a TLS client trusts. Plain data, any thread.
//
// By default only the public roots built into the executable are trusted; the system's store is
// never read at run time. Tests add their own authority here, in code.

#include <string>
#include <vector>

namespace torvi::platform {

struct TlsSettings {
    // The public roots embedded at build time.
    bool builtin_roots = true;
    // Further authorities, each a PEM text of one or more certificates.
    std::vector<std::string> extra_roots_pem;
};

}  // namespace torvi::platform
