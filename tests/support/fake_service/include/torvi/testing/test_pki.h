#pragma once
// Certificate authorities and server certificates for tests, generated with OpenSSL the first
// time they are asked for and kept for the life of the process. Any thread.

#include <string>

namespace torvi::testing {

struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;
};

struct TestPki {
    // The authority that tests hand to the client.
    std::string ca_pem;
    // Signed by `ca_pem` for 127.0.0.1, ::1 and localhost.
    TestCertificate server;
    // Signed by `ca_pem`, but only for the name "wrong-host.invalid".
    TestCertificate wrong_host;
    // Signed by `ca_pem` with the subject's common name "localhost" and no alternative names.
    TestCertificate common_name_only;
    // Signed by `ca_pem` for the names of `server`, but no longer valid.
    TestCertificate expired;
    // Another authority that no test trusts, and a certificate for 127.0.0.1 that it signed.
    std::string untrusted_ca_pem;
    TestCertificate untrusted_server;
};

const TestPki& test_pki();

}  // namespace torvi::testing
