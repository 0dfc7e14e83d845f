#include "torvi_repositories/remotes.h"

#include <string>

#include <gtest/gtest.h>

namespace remotes_test {

namespace {

using torvi_repositories::display_remote_name;
using torvi_repositories::sanitize_remote;

constexpr const char* redacted = "[redacted remote]";

TEST(SanitizeRemote, KeepsOnlySchemeHostPortAndPath) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The URL results are those of Node's URL with credentials, query and
    // fragment removed, on the same inputs.
    const Case cases[] = {
        {"https://user:secret@github.com/org/repo.git?token=abc#readme",
         "https://github.com/org/repo.git"},
        {"HTTPS://GitHub.com/Org/Repo.git", "https://github.com/Org/Repo.git"},
        {"https://example.com:443/r.git", "https://example.com/r.git"},
        {"https://example.com:8443/r.git", "https://example.com:8443/r.git"},
        {"http://user@example.com:80/r", "http://example.com/r"},
        {"ssh://git@example.com:22/org/repo.git", "ssh://example.com:22/org/repo.git"},
        {"ssh://git@[2001:db8::1]:2222/repo.git", "ssh://[2001:db8::1]:2222/repo.git"},
        {"ssh://Host.Example/Repo", "ssh://Host.Example/Repo"},
        {"git://example.com:9418/repo.git", "git://example.com:9418/repo.git"},
        {"ftp://u:p@ftp.example.com/pub/repo.git", "ftp://ftp.example.com/pub/repo.git"},
        {"ftps://ftp.example.com:990/repo.git", "ftps://ftp.example.com:990/repo.git"},
        {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
        {"file://localhost/srv/repo.git", "file:///srv/repo.git"},
        {"https://b\xc3\xbc" "cher.example/repo.git", "https://xn--bcher-kva.example/repo.git"},
        {"https://[::ffff:1.2.3.4]:443/r", "https://[::ffff:102:304]/r"},
        {"ssh://ex\xc3\xa4mple.com/r", "ssh://ex%C3%A4mple.com/r"},
        {"https://example.com:99999/r", redacted},
        {"https://exa mple.com/r", redacted},
        {"javascript://example.com/%0Aalert(1)", redacted},
        {"svn+ssh://example.com/repo", redacted},
        {"h2://x", redacted},
        // Short forms and local paths.
        {"git@github.com:org/repo.git", "github.com:org/repo.git"},
        // The first ":" splits, so a user part holding one leaves an "@" in the path.
        {"deploy:token@host.example:repo", redacted},
        {"host.example:path/with:colon", "host.example:path/with:colon"},
        {"host_name:repo", redacted},
        {"host:repo with space", redacted},
        {"host:repo\xc2\xa0nbsp", redacted},
        {"host:user@repo", redacted},
        {"host::repo", redacted},
        {"host:", redacted},
        {":repo", redacted},
        {"b\xc3\xbc" "cher.example:repo", redacted},
        {"word", redacted},
        {"/srv/repo.git?x=1", "/srv/repo.git"},
        {"./repo#frag", "./repo"},
        {"../repo", "../repo"},
        {"..", redacted},
        {"?only", redacted},
        {"", redacted},
        {"https://example.com/\nx", redacted},
        {"https://exa\tmple.com/", redacted},
        {"host:repo\x7f", redacted},
        {"host:repo\xc2\x85", redacted},
        {"host:\xff", redacted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sanitize_remote(c.input), c.expected);
    }
}

TEST(SanitizeRemote, ProcessesAt4096BytesAndRedactsBeyond) {
    const std::string prefix = "https://example.com/";
    const std::string at_limit = prefix + std::string(4096 - prefix.size(), 'a');
    EXPECT_EQ(sanitize_remote(at_limit), at_limit);
    EXPECT_EQ(sanitize_remote(at_limit + "a"), redacted);
}

TEST(DisplayRemoteName, KeepsPlainNamesOnly) {
    EXPECT_EQ(display_remote_name("origin"), "origin");
    EXPECT_EQ(display_remote_name("team/up-stream_2.x"), "team/up-stream_2.x");
    EXPECT_EQ(display_remote_name(std::string(128, 'n')), std::string(128, 'n'));
    EXPECT_EQ(display_remote_name(std::string(129, 'n')), "[redacted]");
    EXPECT_EQ(display_remote_name("my remote"), "[redacted]");
    EXPECT_EQ(display_remote_name(""), "[redacted]");
    EXPECT_EQ(display_remote_name("caf\xc3\xa9"), "[redacted]");
}

TEST(RemotesFromConfig, NamesEachUrlEntry) {
    const auto remotes = torvi_repositories::remotes_from_config({
        {"remote.origin.url", "git@github.com:org/repo.git"},
        {"remote.origin.url", "https://u:p@mirror.example/repo"},
        {"remote.a.b.url", "/srv/repo"},
        {"remote..url", "/srv/repo"},
        {"remote.url", "/srv/repo"},
    });
    const std::vector<torvi_repositories::Remote> expected = {
        {"origin", "github.com:org/repo.git"},
        {"origin", "https://mirror.example/repo"},
        {"a.b", "/srv/repo"},
        {"[redacted]", "/srv/repo"},
        {"[redacted]", "/srv/repo"},
    };
    EXPECT_EQ(remotes, expected);
}

}  // namespace

}  // namespace remotes_test
