// Coordinator::open: the opening of a cache database, in the order its steps
// depend on each other.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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

// The cache as the data directory's other files: absent, or a regular file of this user with
// one name, and so its log and shared memory. A link (whose target stays untouched), a pipe
// (which would block the opening for ever) or another user's file is refused as it is.
bool cache_file_usable(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += suffix;
        struct stat metadata {};
        if (::lstat(file.c_str(), &metadata) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        if (!S_ISREG(metadata.st_mode) || metadata.st_uid != ::geteuid() || metadata.st_nlink != 1)
            return false;
    }
    return true;
}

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

namespace {

// The view of the cache opened read-only, as `open` would start from it; none when the file is
// bound to another identity or cannot be read.
std::optional<ClientView> read_cached_view(const std::string& name, const Profile& identity) {
    auto opened =
        sqlite::Database::open(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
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

// Whether neither the log nor a rollback journal beside the cache holds anything, so that every
// commit is in the file itself and none is half written there.
bool log_empty(const std::filesystem::path& path) {
    for (const char* suffix : {"-wal", "-journal"}) {
        std::filesystem::path beside = path;
        beside += suffix;
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(beside, error);
        if (error ? error != std::errc::no_such_file_or_directory : size != 0) return false;
    }
    return true;
}

// The file as an SQLite URI that reads it as it lies on disk: no lock, no shared memory, no log.
std::string immutable_uri(const std::filesystem::path& path) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xf];
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

std::optional<ClientView> Coordinator::cached_view(const std::filesystem::path& path,
                                                   const Profile& profile) {
    Profile identity = profile;
    auto origin = enrollment::validate_origin(identity.server_url);
    if (!origin) return std::nullopt;
    identity.server_url = std::move(*origin);
    if (!cache_file_usable(path)) return std::nullopt;
    if (auto view = read_cached_view(path.string(), identity)) return view;
    // Reading a file in log mode needs its shared memory, which a full disk cannot give. With
    // nothing in the log, the file alone holds the saved state, and it is read as it stands.
    if (!log_empty(path)) return std::nullopt;
    return read_cached_view(immutable_uri(path), identity);
}

namespace {

// Steps 4 to 10 of the opening after the pragmas: every table, the identity bound, the
// features' initialisers, the refresh marks' table.
std::expected<void, ClientError> prepare_tables(sqlite::Database& database,
                                                const Profile& profile) {
    if (!database.execute(std::string(kStateTables))) return cache_failed();
    if (auto created = create_task_creation_table(database); !created)
        return std::unexpected(created.error());
    if (auto created = create_feedback_receipts_table(database); !created)
        return std::unexpected(created.error());
    if (auto bound = bind_identity(database, profile, identity_text(profile)); !bound)
        return std::unexpected(bound.error());
    for (const FeatureTables& feature : features())
        if (auto initialized = feature.initialize(database); !initialized)
            return std::unexpected(initialized.error());
    return create_cache_refresh_table(database);
}

PrepareTables preparing(const Profile& profile) {
    return [&profile](sqlite::Database& database) {
        return prepare_tables(database, profile).has_value();
    };
}

// The Store of the open connection: the tables, the replacement this file records, the saved
// view with its journals and the refresh marks.
std::expected<Store, ClientError> build_store(sqlite::Database& database,
                                              const std::filesystem::path& path,
                                              const Profile& profile) {
    // Before anything is written: a damaged file is kept as it was found.
    if (check_finds_damage(database)) return cache_failed();
    if (!database.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"))
        return cache_failed();
    if (auto prepared = prepare_tables(database, profile); !prepared)
        return std::unexpected(prepared.error());
    auto replacement = take_replacement(database);
    if (!replacement) return std::unexpected(replacement.error());

    auto canonical = first_text(database, "SELECT value FROM canonical WHERE id=1");
    if (!canonical) return std::unexpected(canonical.error());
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
    if (*replacement) {
        const Replacement& made = **replacement;
        replaced = sentences::cache_replaced_sentence((path.parent_path() / made.kept).string(),
                                                      made.comments, made.operations,
                                                      made.log_lost);
        view->error = replaced;
    }
    Store store{std::move(database), std::make_shared<const ClientView>(std::move(*view)),
                refreshed};
    store.replaced_cache = std::move(replaced);
    return store;
}

// Opens the validated profile's file and builds its Store. `damaged` tells whether the failure
// is the file's damage, as SQLite reports it.
std::expected<Store, ClientError> open_store(const std::filesystem::path& path,
                                             const Profile& profile, bool& damaged) {
    damaged = false;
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
    auto store = build_store(database, path, profile);
    if (!store) damaged = database.damage_found();
    return store;
}

// The Store of the file at `path`, replacing it first when it is damaged (or its log lost
// commits); the failure of the last attempt otherwise.
std::expected<Store, ClientError> open_or_replace(const std::filesystem::path& path,
                                                  const Profile& profile) {
    finish_replacement(path);
    if (!cache_file_usable(path)) return std::unexpected(ClientError(sentences::cache_not_regular));
    // Checked before SQLite opens the log, which would then be rewritten from its readable end.
    const bool log_lost = log_lost_commits(path);
    bool damaged = log_lost;
    std::expected<Store, ClientError> opened =
        log_lost ? cache_failed() : open_store(path, profile, damaged);
    if (!opened && damaged && replace_damaged(path, preparing(profile), log_lost))
        opened = open_store(path, profile, damaged);
    return opened;
}

}  // namespace

std::expected<Coordinator, ClientError> Coordinator::open(const std::filesystem::path& path,
                                                          Profile profile,
                                                          const OpenOptions& options) {
    if (auto valid = validate(profile); !valid) return std::unexpected(valid.error());
    auto store = open_or_replace(path, profile);
    if (!store) return std::unexpected(store.error());

    auto client = torvi::platform::HttpClient::create(options.http);
    if (!client) return std::unexpected(ClientError(sentences::service_unreachable));

    auto inner = std::make_shared<Inner>(std::move(profile), std::move(*client), std::move(*store));
    inner->cache_path = path;
    inner->stream_settings = options.stream;
    inner->reconnect_delay = options.reconnect_delay;
    inner->request_timeout = options.http.total_timeout;
    inner->image_transfer_allowance = options.image_transfer_allowance;
    return Coordinator(std::move(inner));
}

void Coordinator::replace_damaged_cache(CacheGuard& cache) const {
    const std::filesystem::path& path = inner_->cache_path;
    const Profile& profile = inner_->profile;
    // The connection that found the damage stays open, and closes without touching the file,
    // until its replacement is in place.
    finish_replacement(path);
    if (file_damaged(path) && !replace_damaged(path, preparing(profile), false)) {
        cache->replacement_failed = true;
        return;
    }
    bool damaged = false;
    auto opened = cache_file_usable(path) ? open_store(path, profile, damaged)
                                          : std::expected<Store, ClientError>(cache_failed());
    if (!opened) {
        cache->replacement_failed = true;
        return;
    }
    opened->replacements = cache->replacements + 1;
    *cache = std::move(*opened);
    publish(cache);
}

std::optional<std::string> Coordinator::replaced_cache() const {
    return lock_cache()->replaced_cache;
}

}  // namespace torvi_client
