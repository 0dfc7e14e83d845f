#include <gtest/gtest.h>

#include <string>

#include "torvi_client/origin.h"
#include "torvi_client/sentences.h"

namespace torvi_client::enrollment::origin_test {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the normalised origin, or the failure sentence
};

const std::string kInvalid(sentences::invalid_service_url);
const std::string kRefused(sentences::origin_not_allowed);

TEST(ValidateOrigin, NormalisesOrRefusesEachForm) {
    const Case cases[] = {
        // Normalisation.
        {"https://Example.COM/", "https://example.com"},
        {"HTTPS://example.com", "https://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"https://example.com:08443", "https://example.com:8443"},
        {"https://example.com:", "https://example.com"},
        {"https://example.com/.", "https://example.com"},
        {"https://example.com/a/..", "https://example.com"},
        {"https://b\xc3\xbc\x63her.example/", "https://xn--bcher-kva.example"},
        {"https://ex%61mple.com", "https://example.com"},
        {"https://[2001:DB8::1]:443/", "https://[2001:db8::1]"},
        // Plain HTTP on loopback only.
        {"http://localhost", "http://localhost"},
        {"http://LOCALHOST:8080/", "http://localhost:8080"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://127.200.3.4", "http://127.200.3.4"},
        {"http://127.1", "http://127.0.0.1"},
        {"http://0x7f.0.0.1", "http://127.0.0.1"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]"},
        {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
        {"https://[1:0:0:0:2:0:0:0]", "https://[1::2:0:0:0]"},
        {"https://[::]", "https://[::]"},
        {"https://[1:2:3:4:5:6:7:0]", "https://[1:2:3:4:5:6:7:0]"},
        {"http://localhost:80", "http://localhost"},
        {"http://localhost.", kRefused},
        {"http://[::2]", kRefused},
        {"http://128.0.0.1", kRefused},
        {"http://example.com", kRefused},
        {"http://localhost.example.com", kRefused},
        // Nothing but scheme, host and port.
        {"https://example.com/v1", kRefused},
        {"https://example.com//", kRefused},
        {"https://user@example.com", kRefused},
        {"https://user:secret@example.com", kRefused},
        {"https://:secret@example.com", kRefused},
        {"https://example.com?", kRefused},
        {"https://example.com/?a=1", kRefused},
        {"https://example.com#", kRefused},
        {"https://example.com/#top", kRefused},
        {"ftp://example.com", kRefused},
        {"mailto:someone@example.com", kRefused},
        {"https:example.com", "https://example.com"},  // the URL standard reads it so
        // Not URLs at all.
        {"", kInvalid},
        {"not a url", kInvalid},
        {"example.com", kInvalid},
        {"https://", kInvalid},
        {"https://exa mple.com", kInvalid},
        {"https://example.com:65536", kInvalid},
        {"https://example.com:12ab", kInvalid},
        {"https://256.256.256.256.256", kInvalid},
        {"https://1.2.3.999", kInvalid},
        {"https://exa%00mple.com", kInvalid},
        {"https://ex\xff.com", kInvalid},
    };
    for (const auto& c : cases) {
        auto result = validate_origin(c.input);
        std::string got = result ? *result : result.error().sentence();
        EXPECT_EQ(got, c.expected) << "input: " << c.input;
    }
}

}  // namespace
}  // namespace torvi_client::enrollment::origin_test
