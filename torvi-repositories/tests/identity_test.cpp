#include "torvi_repositories/identity.h"

#include <string>

#include <gtest/gtest.h>

namespace identity_test {

namespace {

using torvi_repositories::identity;

TEST(Identity, MatchesGoldenValues) {
    struct Case {
        std::string kind;
        std::string path;
        std::string expected;
    };
    // Computed independently from the derivation: SHA-256 of the domain text,
    // a zero byte, the kind word, a zero byte and the path, cut to 16 bytes
    // with the version 8 and variant bits set.
    const Case cases[] = {
        {"repository", "/home/user/project/.git", "8e1e6b60-7994-8a44-a043-ececdcaa8214"},
        {"worktree", "/home/user/project", "fe1455d9-32de-8061-98f9-a6292a3f2480"},
        {"repository", "/home/user/project", "6111e5b0-c78e-8c9f-9856-9058b14b7f38"},
        {"worktree", "/srv/caf\xc3\xa9", "e0e71853-1db4-8407-b676-7cad17825c5a"},
        {"worktree", "/srv/\xff", "a6a5e70e-c6d5-81c3-a2f3-bd60fbbfb4f2"},
        {"worktree", "", "7db44eba-6d80-80b6-ad72-9877dfad14b3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.path);
        const std::string id = identity(c.kind, c.path);
        EXPECT_EQ(id, c.expected);
        EXPECT_EQ(identity(c.kind, c.path), id);
        EXPECT_EQ(id[14], '8');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
    EXPECT_NE(identity("repository", "/p"), identity("worktree", "/p"));
}

}  // namespace

}  // namespace identity_test
