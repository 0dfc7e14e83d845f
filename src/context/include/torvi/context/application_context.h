#pragma once
// The application context: the fixed description of the desktop application that start-up
// builds once and hands to the window. It holds the application's identity, the window's
// content security policy and the embedded interface (the asset table and the hash lists of
// the policy). Nothing in it is read from a file, a setting or the environment, and nothing
// changes while the program runs. No GTK here: the probe and the tests use it too.
//
// Threads: a context is immutable; every call may run on any thread at once.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/ui/embedded_assets.h"
#include "torvi/version.h"

namespace torvi::context {

struct ApplicationIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;  // also names the data directory and the keyring services
    std::string_view package_name;
    std::string_view authors;
    std::string_view description;
};

inline constexpr ApplicationIdentity application_identity{
    "Torvi", torvi::version, "dev.torvi.desktop", "torvi-desktop", "", ""};

// The application's own origin: the window's page and everything it loads come from it.
inline constexpr std::string_view asset_origin = "torvi-app://localhost";

// The window's configured policy: ten directives in order, joined by "; ". The page reaches
// the native side through the web view's script-message channel, so connect-src names only
// the asset origin: a loopback source would open every local web server to the page.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src torvi-app://localhost; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// The policy with the hashes added to script-src right after 'self', in order; every other
// directive as configured.
std::string effective_policy(std::string_view configured, std::span<const std::string> hashes);

class ApplicationContext {
  public:
    // A context over the given table (tests give a fixture table).
    explicit ApplicationContext(ui::EmbeddedAssets assets);

    // The context of this build, over the embedded interface.
    static const ApplicationContext& embedded();

    const ApplicationIdentity& identity() const { return application_identity; }
    std::string_view configured_policy() const { return content_security_policy; }
    std::span<const ui::StoredAsset> stored_assets() const { return assets_.assets; }
    std::string_view window_icon_png() const { return assets_.window_icon_png; }

    // The content of the asset with exactly this key, decompressed into a new buffer on every
    // call; nothing when there is no such key or its stream does not decompress to its
    // recorded length.
    std::optional<std::string> asset(std::string_view key) const;

    // The global script hashes followed by those stored for this key.
    std::vector<std::string> script_hashes(std::string_view key) const;

    // The effective policy of the page with this key.
    std::string effective_policy(std::string_view key) const;

  private:
    ui::EmbeddedAssets assets_;
};

}  // namespace torvi::context
