// torvi-try-join ORIGIN CODE [FOLDER]: joins the workspace service at ORIGIN with the invitation
// CODE as the desktop's own join does, and keeps the connection where the desktop restores it
// from at start: the profile in the private data directory under HOME and the device token in
// the keyring of the session bus. With FOLDER, it is then the project folder, its repositories
// found and kept as the Repositories screen's "Open a project folder" keeps them. `scripts/try`
// runs it in its private HOME and keyring before it opens the window. Prints the workspace
// joined; exits 1 with the reason when it could not.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "torvi/control/data_directory.h"
#include "torvi/crypto/random.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/repositories/scan_and_save.h"
#include "torvi_client/enrollment.h"

namespace {

int fail(std::string_view sentence) {
    std::fprintf(stderr, "torvi-try-join: %.*s\n", static_cast<int>(sentence.size()), sentence.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: torvi-try-join ORIGIN CODE [FOLDER]\n");
        return 2;
    }
    namespace enrollment = torvi_client::enrollment;
    // Before the client, which must go first: its connections belong to the runtime's loop.
    torvi::platform::Runtime runtime({.threads = 1, .blocking_threads = 1});
    const auto directory = torvi_control::private_data_directory();
    if (!directory) return fail("HOME does not name a directory.");
    if (auto made = torvi::profiles::private_directory(*directory); !made)
        return fail(made.error().sentence);

    auto client = enrollment::EnrollmentClient::create(argv[1]);
    if (!client) return fail(client.error().sentence());
    auto token = torvi::crypto::random_secret_hex();
    if (!token) return fail("The system's entropy source did not answer.");
    enrollment::EnrollmentRequest request{argv[2], "Torvi try", *token, std::nullopt};
    if (auto valid = enrollment::validate_enrollment(request); !valid)
        return fail(valid.error().sentence());

    auto redeemed = runtime.block_on(client->redeem(request));
    if (!redeemed) return fail(redeemed.error().sentence());
    const std::string workspace_name = redeemed->workspace_name;
    auto credential = torvi::enrollment::credential(std::move(*redeemed), *token);
    if (!credential) return fail(credential.error().sentence());

    const auto profile = torvi::profiles::StoredProfile::from_credential(client->origin(), *credential);
    auto kept = torvi::profiles::keep_connection(*directory, *torvi::platform::system_keyring(),
                                                 profile, *token, std::nullopt);
    if (!kept) return fail(kept.error().sentence);
    if (argc == 4) {
        auto found = runtime.block_on(
            torvi::repositories::scan_and_save_async(*directory, std::filesystem::path(argv[3])));
        if (!found) return fail(found.error());
    }
    std::printf("Joined %s at %s\n", workspace_name.c_str(), client->origin().c_str());
    return 0;
}
