/*
 * Exercises read_credential on files in a temporary directory and compares each result, reduced to
 * text, with the expected sentence. Format and expiry cases start from one valid set of fields,
 * change a detail, and pass through JSON text and the fixture's file. The remaining tests call
 * read_credential directly on other kinds of nodes, or in a child process where a system call
 * fails. The clock is manual and fixed, so expiry results do not depend on the day the tests run.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "torvi/app/sentences.h"
#include "torvi/credentials/device_credential.h"
#include "torvi/testing/failing_call.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/time/rfc3339.h"

namespace torvi::credentials::device_credential_test {
namespace {

using testing::TempDirectory;
using testing::write_file;

// The expiry cases are chosen around this instant. The parse result is dereferenced unchecked
// during static initialization, so the literal must stay a valid timestamp.
const time::UtcTime kNow = *time::parse_rfc3339("2030-06-01T12:00:00Z");

using Fields = std::map<std::string, std::string>;

// A baseline that must pass every check, so that a changed field is the only cause of a refusal.
// It expires one second after kNow, and its 48-character token lies inside the accepted 32 to 256.
Fields valid_fields() {
    return {{"workspace_id", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60"},
            {"user_id", "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b"},
            {"device_id", "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"},
            {"token", std::string(48, 'T')},
            {"expires_at", "2030-06-01T12:00:01Z"}};
}

std::string json_of(const Fields& fields) {
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        // A size above 1 means a field already follows the opening brace, so the first field gets
        // no leading comma.
        if (text.size() > 1) text += ',';
        text += '"' + key + "\":\"" + value + '"';
    }
    return text + "}";
}

class CredentialFile : public ::testing::Test {
protected:
    // Every call uses the same path, so a case must be read before the next one is written.
    std::expected<DeviceCredential, Failure> read_text(const std::string& text) {
        write_file(path(), text);
        return read_credential(path(), clock);
    }
    std::filesystem::path path() const { return directory.path() / "device.json"; }
    // Gives success and failure one text form, so a table can hold either and a mismatch prints
    // the actual sentence.
    std::string outcome(const std::expected<DeviceCredential, Failure>& result) const {
        return result ? "ok" : std::string(result.error().sentence);
    }

    TempDirectory directory;
    time::ManualClock clock{kNow};
};

TEST_F(CredentialFile, ReadsAValidFileKeepingTheIdentifiersAsWritten) {
    Fields fields = valid_fields();
    // Upper case differs from the baseline, so the check below would fail if reading normalized
    // identifiers to lower case.
    fields["workspace_id"] = "0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60";
    auto credential = read_text(json_of(fields));
    ASSERT_TRUE(credential.has_value()) << credential.error().sentence;
    EXPECT_EQ(credential->workspace_id, "0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60");
    EXPECT_EQ(credential->user_id, fields["user_id"]);
    EXPECT_EQ(credential->device_id, fields["device_id"]);
    EXPECT_EQ(credential->token, fields["token"]);
    EXPECT_EQ(credential->expires_at, *time::parse_rfc3339("2030-06-01T12:00:01Z"));
}

TEST_F(CredentialFile, ChecksKeysIdentifiersTokenAndExpiry) {
    const std::string ok = "ok";
    const std::string invalid(sentences::credential_invalid);
    const std::string expired(sentences::credential_expired);
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string expected;
    };
    // Captures by value because the returned function runs later, in the loop over the cases.
    // Assigning through the key replaces an existing field or adds a new one, which is how "label"
    // becomes a sixth key.
    auto with = [](const char* key, std::string value) {
        return [key, value] {
            Fields fields = valid_fields();
            fields[key] = value;
            return json_of(fields);
        };
    };
    auto without = [](const char* key) {
        return [key] {
            Fields fields = valid_fields();
            fields.erase(key);
            return json_of(fields);
        };
    };
    // Expiry must be strictly later than now and is compared as an instant: 14:00:00+02:00 is
    // 12:00:00Z, equal to kNow and so expired, while 14:00:01+02:00 is one second later and
    // accepted.
    const Case cases[] = {
        // Keys.
        {"valid", [] { return json_of(valid_fields()); }, ok},
        {"sixth key", with("label", "a valid value"), invalid},
        {"missing token", without("token"), invalid},
        {"key twice",
         [] {
             // Cuts the closing brace and appends a second user_id. Its undashed form is accepted
             // by the "plain uuid" case, so the repetition alone causes the refusal.
             std::string text = json_of(valid_fields());
             return text.substr(0, text.size() - 1) + R"(,"user_id":"6a1f0c9e2b474d8ab3e57f9c0d1e2a3b"})";
         },
         invalid},
        {"number for a string",
         [] {
             std::string text = json_of(valid_fields());
             return text.substr(0, text.size() - 1) + R"(,"extra":1})";
         },
         invalid},
        {"not an object", [] { return std::string("[]"); }, invalid},
        {"not json", [] { return std::string("workspace_id=1"); }, invalid},
        // UUID forms.
        {"plain uuid", with("user_id", "6a1f0c9e2b474d8ab3e57f9c0d1e2a3b"), ok},
        {"braced uuid", with("device_id", "{c4d5e6f7-0819-4a2b-8c3d-4e5f60718293}"), ok},
        {"short uuid", with("device_id", "c4d5e6f7-0819-4a2b-8c3d-4e5f6071829"), invalid},
        {"uuid with space", with("workspace_id", " 0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60"), invalid},
        // Token form.
        {"token of 32", with("token", std::string(32, '!')), ok},
        {"token of 256", with("token", std::string(256, '~')), ok},
        {"token of 31", with("token", std::string(31, 'a')), invalid},
        {"token of 257", with("token", std::string(257, 'a')), invalid},
        {"token with space", with("token", std::string(20, 'a') + " " + std::string(20, 'a')),
         invalid},
        {"token with escape", with("token", std::string(40, 'a') + "\\u00e9"), invalid},
        // Expiry.
        {"expiry equal to now", with("expires_at", "2030-06-01T12:00:00Z"), expired},
        {"expiry a second later", with("expires_at", "2030-06-01T12:00:01Z"), ok},
        {"expiry in the past", with("expires_at", "2020-01-01T00:00:00Z"), expired},
        {"expiry without offset", with("expires_at", "2030-06-01T13:00:00"), invalid},
        {"two hours east, still past", with("expires_at", "2030-06-01T14:00:00+02:00"), expired},
        {"two hours east, later", with("expires_at", "2030-06-01T14:00:01+02:00"), ok},
        {"expiry not a date", with("expires_at", "tomorrow"), invalid},
        {"bad id before expiry", [] {
             // Two faults at once: the expected sentence shows that a malformed identifier is
             // reported in preference to a past expiry.
             Fields fields = valid_fields();
             fields["user_id"] = "x";
             fields["expires_at"] = "2020-01-01T00:00:00Z";
             return json_of(fields);
         }, invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text(c.text())), c.expected) << c.name;
}

TEST_F(CredentialFile, SizeLimitIs16384Bytes) {
    const std::string text = json_of(valid_fields());
    // Spaces after the object are legal JSON, so only the size changes. The baseline text is 250
    // bytes: 16134 spaces reach the limit exactly, and one more is refused.
    EXPECT_EQ(outcome(read_text(text + std::string(16384 - text.size(), ' '))), "ok");
    EXPECT_EQ(outcome(read_text(text + std::string(16385 - text.size(), ' '))),
              sentences::credential_invalid);
}

TEST_F(CredentialFile, NodesThatAreNotRegularFilesAreRefused) {
    write_file(directory.path() / "real.json", json_of(valid_fields()));
    std::filesystem::create_symlink(directory.path() / "real.json", directory.path() / "link.json");
    // A link to a regular file is accepted, so the refusals below concern the node reached, not
    // the link.
    EXPECT_EQ(outcome(read_credential(directory.path() / "link.json", clock)), "ok");

    EXPECT_EQ(outcome(read_credential(directory.path(), clock)),
              sentences::credential_not_regular);
    EXPECT_EQ(outcome(read_credential(directory.path() / "missing.json", clock)),
              sentences::credential_not_opened);
    // A regular file whose reading fails once it is open: the process's memory from address 0.
    EXPECT_EQ(outcome(read_credential("/proc/self/mem", clock)), sentences::credential_not_read);

    // Nobody writes to the FIFO: a plain open would wait for a writer forever.
    const auto fifo = directory.path() / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reads on another thread so that the wait can be bounded. The future's destructor joins that
    // thread, so a blocked reader has to be released before the test returns.
    auto reading = std::async(std::launch::async, [&] { return read_credential(fifo, clock); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked reader so that the test fails instead of hanging.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A nonblocking open for writing fails when no reader has the FIFO open, and then there is
        // nothing to close. Otherwise, opening and closing the write end lets the reader go on to
        // end of file.
        if (writer >= 0) close(writer);
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_EQ(outcome(reading.get()), sentences::credential_not_regular);
}

TEST_F(CredentialFile, AnOpenedFileWhoseMetadataCannotBeReadIsNotInspected) {
    write_file(path(), json_of(valid_fields()));
    // Every status reading of an opened descriptor (fstat) fails with EIO in the child.
    const testing::FailingCall opened_status{
        .number = __NR_newfstatat, .arguments = {{3, AT_EMPTY_PATH}}, .error = EIO};
    // The match is on argument 3, the flags of newfstatat, so a status call by path without
    // AT_EMPTY_PATH is unaffected. The child reports through its result: 0 when the sentence
    // matched, 1 otherwise.
    EXPECT_EQ(testing::run_with_failing_call(opened_status,
                                             [&] {
                                                 return outcome(read_credential(path(), clock)) ==
                                                                sentences::credential_not_inspected
                                                            ? 0
                                                            : 1;
                                             }),
              0);
    // The same file reads normally here, which ties the failure above to the failing call and not
    // to the file's content.
    EXPECT_EQ(outcome(read_credential(path(), clock)), "ok");
}

}  // namespace
}  // namespace torvi::credentials::device_credential_test
