// Coordinator::open: the opening of a cache database, in the order its steps
// depend on each other.

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_recovery.h"
#include "failures.h"
#include "feature_tables.h"
#include "torvi/json/record.h"
#include "torvi/platform/private_files.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/lifecycle/normalize.h"
#include "torvi_client/origin.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

// Read-write, create, URI file names, and no SQLite mutex: the cache lock
// serialises every use of the connection.
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
constexpr int kBusyTimeoutMilliseconds = 2000;

constexpr std::array<std::string_view, 3> kRefreshMarkers = {"feedback_chronology",
                                                             "task_lifecycle", "review_decisions"};

// The identity of the connection the file belongs to, as the identity row
// holds it: ["origin","workspace","user","device"], compact.
std::string identity_text(const Profile& profile) {
    return torvi::json::to_text(std::vector<std::string>{profile.server_url, profile.workspace_id,
                                                         profile.user_id, profile.device_id});
}

// The text of the first row of a one-column query; none without a row.
std::expected<std::optional<std::string>, ClientError> first_text(sqlite::Database& database,
                                                                  std::string_view sql) {
    auto select = database.prepare(sql);
    if (!select) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<std::string>{};
    auto text = select->text(0);
    if (!text) return cache_failed();
    return std::optional<std::string>{std::move(*text)};
}

// Binds the file to the identity, or refuses a file bound to another one;
// all or nothing. A file that predates the request column of the task
// creation journal gets its request filled in here, with this user as the
// assignee.
std::expected<void, ClientError> bind_identity(sqlite::Database& database, const Profile& profile,
                                               const std::string& identity) {
    // Immediate, not deferred: a second coordinator of the same profile may
    // commit between this read and the writes below, and a deferred
    // transaction could then not take the write lock at all.
    auto transaction = sqlite::Transaction::begin_immediate(database);
    if (!transaction) return cache_failed();

    auto stored = first_text(database, "SELECT value FROM identity WHERE id=1");
    if (!stored) return std::unexpected(stored.error());
    if (*stored && **stored != identity)
        return std::unexpected(ClientError(sentences::foreign_cache));

    auto backfill = database.prepare(
        "UPDATE task_creation SET request=json_object('title',title,'assignee_user_id',?1) WHERE "
        "request IS NULL");
    if (!backfill || !backfill->bind(1, std::string_view(profile.user_id)) || !backfill->run())
        return cache_failed();
    auto insert = database.prepare("INSERT OR IGNORE INTO identity VALUES(1,?1)");
    if (!insert || !insert->bind(1, std::string_view(identity)) || !insert->run())
        return cache_failed();
    if (!transaction->commit()) return cache_failed();
    return {};
}

// The view a coordinator starts from: the saved copy (or a new view), "offline", without role
// or error, with the profile's identity and the file's journals.
std::expected<ClientView, ClientError> starting_view(sqlite::Database& database,
                                                     const std::optional<std::string>& canonical,
                                                     const Profile& profile) {
    ClientView view;
    if (canonical) {
        auto cached = read_view(*canonical);
        if (!cached) return cache_failed();
        view = std::move(*cached);
    }
    lifecycle::normalize(view);
    view.connection = "offline";
    view.role.reset();
    view.error.reset();
    view.server_url = profile.server_url;
    view.workspace_id = profile.workspace_id;
    view.user_id = profile.user_id;
    view.device_id = profile.device_id;
    if (auto reloaded = reload_journals(database, view); !reloaded)
        return std::unexpected(reloaded.error());
    return view;
}

}  // namespace

std::optional<ClientView> Coordinator::cached_view(const std::filesystem::path& path,
                                                   const Profile& profile) {
    Profile identity = profile;
    auto origin = enrollment::validate_origin(identity.server_url);
    if (!origin) return std::nullopt;
    identity.server_url = std::move(*origin);
    auto opened = sqlite::Database::open(
        path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::nullopt;
    sqlite::Database database = std::move(*opened);
    if (!database.busy_timeout(kBusyTimeoutMilliseconds)) return std::nullopt;
    auto stored = first_text(database, "SELECT value FROM identity WHERE id=1");
    if (!stored || !*stored || **stored != identity_text(identity)) return std::nullopt;
    auto canonical = first_text(database, "SELECT value FROM canonical WHERE id=1");
    if (!canonical) return std::nullopt;
    auto view = starting_view(database, *canonical, identity);
    if (!view) return std::nullopt;
    return std::move(*view);
}

namespace {

// The opening of a validated profile's file. `kept` names the damaged file this one replaces,
// whose journals are carried over before the view is built from them.
std::expected<std::shared_ptr<Inner>, ClientError> open_cache(
    const std::filesystem::path& path, Profile profile, const OpenOptions& options,
    const std::filesystem::path* kept) {
    // SQLite would create the file 0644 less the umask, and its log and shared memory after
    // it: the file is made private first, and a log left by an earlier run is tightened too.
    if (!torvi::platform::make_private_file(path)) return cache_failed();
    for (const char* beside : {"-wal", "-shm"}) {
        std::filesystem::path companion = path;
        companion += beside;
        if (!torvi::platform::make_private_file(companion, torvi::platform::MissingFile::skip))
            return cache_failed();
    }
    auto opened = sqlite::Database::open(path.string(), kOpenFlags);
    if (!opened) return cache_failed();
    sqlite::Database database = std::move(*opened);
    if (!database.busy_timeout(kBusyTimeoutMilliseconds)) return cache_failed();

    if (!database.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;" +
                          std::string(kStateTables)))
        return cache_failed();
    if (auto created = create_task_creation_table(database); !created)
        return std::unexpected(created.error());
    if (auto created = create_feedback_receipts_table(database); !created)
        return std::unexpected(created.error());

    if (auto bound = bind_identity(database, profile, identity_text(profile)); !bound)
        return std::unexpected(bound.error());

    for (FeatureInitializer initialize : feature_initializers())
        if (auto initialized = initialize(database); !initialized)
            return std::unexpected(initialized.error());
    std::optional<CarriedWork> carried;
    if (kept) carried = carry_over(database, *kept);

    auto canonical = first_text(database, "SELECT value FROM canonical WHERE id=1");
    if (!canonical) return std::unexpected(canonical.error());
    if (auto created = create_cache_refresh_table(database); !created)
        return std::unexpected(created.error());
    bool all_marks = true;
    for (std::string_view marker : kRefreshMarkers) {
        auto set = refresh_mark_set(database, marker);
        if (!set) return std::unexpected(set.error());
        all_marks = all_marks && *set;
    }
    const bool refreshed = canonical->has_value() && all_marks;

    auto view = starting_view(database, *canonical, profile);
    if (!view) return std::unexpected(view.error());
    std::optional<std::string> replaced;
    if (carried) {
        replaced = sentences::cache_replaced_sentence(kept->string(), carried->comments,
                                                      carried->operations);
        view->error = replaced;
    }

    auto client = torvi::platform::HttpClient::create(options.http);
    if (!client) return std::unexpected(ClientError(sentences::service_unreachable));

    Store store{std::move(database), std::make_shared<const ClientView>(std::move(*view)),
                refreshed};
    auto inner = std::make_shared<Inner>(std::move(profile), std::move(*client), std::move(store));
    inner->stream_settings = options.stream;
    inner->reconnect_delay = options.reconnect_delay;
    inner->request_timeout = options.http.total_timeout;
    inner->image_transfer_allowance = options.image_transfer_allowance;
    inner->replaced_cache = std::move(replaced);
    return inner;
}

}  // namespace

std::expected<Coordinator, ClientError> Coordinator::open(const std::filesystem::path& path,
                                                          Profile profile,
                                                          const OpenOptions& options) {
    if (auto valid = validate(profile); !valid) return std::unexpected(valid.error());
    auto opened = open_cache(path, profile, options, nullptr);
    // Only a file SQLite itself calls damaged is set aside; one that is busy, foreign or out of
    // reach stays where it is, and so does its failure.
    if (!opened && is_cache_failure(opened.error().sentence()) && cache_damaged(path)) {
        if (const std::optional<std::filesystem::path> kept = set_aside(path))
            opened = open_cache(path, std::move(profile), options, &*kept);
    }
    if (!opened) return std::unexpected(opened.error());
    return Coordinator(std::move(*opened));
}

std::optional<std::string> Coordinator::replaced_cache() const {
    return inner_->replaced_cache;
}

}  // namespace torvi_client
