// Task imports on the coordinator: the journal's listing and failure step, the mapping check,
// the preview, and the import itself from saving to confirmation.

#include <algorithm>
#include <utility>

#include "../failures.h"
#include "../saved_but_unconfirmed.h"
#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/bounded_json.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/imports/checks.h"
#include "torvi_client/imports/journal.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

using imports::Bindings;
using imports::ImportJournal;
using nlohmann::json;
using torvi::platform::kill_point;
using torvi::platform::Task;
using torvi_tasks::ImportRequest;

constexpr std::string_view kPreviewPath = "tasks/import-preview";
constexpr std::string_view kImportPath = "tasks/import";
constexpr std::string_view kStoredTaskBinding =
    "SELECT task_id,bindings FROM local_task_repositories WHERE source_namespace=?1 AND "
    "source_key=?2";
// A row that clashes on the task id or on the pair of namespace and key is skipped without an
// error, so the caller has to read the change count to learn whether it was written.
constexpr std::string_view kBindingInsertion =
    "INSERT OR IGNORE INTO local_task_repositories(task_id,source_namespace,source_key,bindings) "
    "VALUES(?1,?2,?3,?4)";
// Leaves the receipt in place, so the listing still shows a confirmed import's items.
constexpr std::string_view kConfirmation =
    "UPDATE task_imports SET state='confirmed',error=NULL WHERE import_id=?1";

// The sentence of a 409's top-level "code"; the preview knows only the capacity code.
std::string_view import_rejection_sentence(const json& body, bool preview) {
    // A missing code, one that is not text and an unknown one all end in the general rejection.
    const std::string* code = torvi::json::text_of(torvi::json::member(body, "code"));
    if (code && *code == "task_capacity_exceeded") return sentences::import_capacity_exceeded;
    if (code && *code == "source_content_conflict" && !preview)
        return sentences::import_source_conflict;
    return sentences::import_rejected;
}

// How one POST of an import ended: the reply's value, or a sentence that either settles the
// import as failed (`rejected`) or leaves it pending.
struct SendOutcome {
    std::expected<json, ClientError> reply;
    // Has meaning only beside an error. It is set when the service has given a final refusal;
    // confirm_saved then marks the import failed, and otherwise leaves it open to a retry.
    bool rejected = false;
};

// The import routes' POST: the bearer token, the batch's text form, the key when given, and
// the reply read by the preview's or the send's status map.
Task<SendOutcome> post_import(Coordinator self, std::string_view path, const ImportRequest& body,
                              std::optional<std::string> key) {
    // The absence of a key is the one thing that marks a preview; it selects both the headers and
    // the reading of the status below.
    const bool preview = !key;
    torvi::platform::HttpRequest request;
    request.method = "POST";
    request.url = self.url(path);
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token},
                       {"Content-Type", "application/json"}};
    // The key is the import id from the journal, so each repeated send of the same import carries
    // the same one.
    if (key) request.headers.push_back({"Idempotency-Key", std::move(*key)});
    request.body = torvi::json::to_text(body);

    auto sent = co_await self.inner().http_client.send(std::move(request));
    // No reply does not prove that the batch was not received, so this outcome is not a rejection
    // and the import stays pending.
    if (!sent) co_return SendOutcome{failure(sentences::service_unreachable)};
    torvi::platform::HttpResponse reply = std::move(*sent);
    const int status = reply.status();
    if (status == 409) {
        auto error_body = co_await bounded_json(std::move(reply), kOperationReplyLimit);
        // Without a readable body the reason for the 409 is unknown, so the refusal is not treated
        // as final.
        if (!error_body) co_return SendOutcome{std::unexpected(error_body.error())};
        co_return SendOutcome{failure(import_rejection_sentence(*error_body, preview)), true};
    }
    if (status == 401 || status == 403) {
        // A 403 may forbid only importing: the credential decides whether access went.
        reply.close();
        // When the recheck itself fails, its error is passed on and the import stays pending. When
        // it succeeds, the credential still holds, so the refusal concerns the import and settles
        // it.
        if (auto rechecked = co_await self.recheck_access(); !rechecked)
            co_return SendOutcome{std::unexpected(rechecked.error())};
        co_return SendOutcome{failure(sentences::import_rejected), true};
    }
    // Sorts the remaining 4xx replies to a send. A 404 or 405 and a 408 or 429 may pass, so the
    // import stays pending; any other, such as 422, settles it as rejected. A 200 or 500 sets no
    // sentence and goes on to response(), as does each of these statuses for a preview.
    if (!preview) {
        std::optional<std::string_view> sentence;
        bool rejected = false;
        if (status == 404 || status == 405) {
            sentence = sentences::import_unsupported;
        } else if (status == 408 || status == 429) {
            sentence = sentences::service_unreachable;
        } else if (status >= 400 && status <= 499) {
            sentence = sentences::import_rejected;
            rejected = true;
        }
        if (sentence) {
            reply.close();
            co_return SendOutcome{failure(*sentence), rejected};
        }
    }
    // Awaited into a local first: g++ 12 frees a temporary awaited inside the returned value.
    std::expected<json, ClientError> answer = co_await Coordinator::response(std::move(reply));
    // rejected keeps its default of false, so an error found while reading the reply never settles
    // the import.
    SendOutcome outcome{std::move(answer)};
    co_return outcome;
}

// Steps after the access check; the request must outlive the call.
Task<std::expected<json, ClientError>> fetch_preview(Coordinator self,
                                                     const ImportRequest& request) {
    if (auto known = co_await self.authenticate(); !known) co_return std::unexpected(known.error());
    SendOutcome sent = co_await post_import(self, kPreviewPath, request, std::nullopt);
    if (!sent.reply) co_return std::unexpected(sent.reply.error());
    // The reply is checked against the batch before it is handed on, so a preview that contradicts
    // itself reaches the caller as an error.
    if (auto checked = imports::validate_preview(request, *sent.reply); !checked)
        co_return std::unexpected(checked.error());
    co_return std::move(sent.reply);
}

// Takes no operation lock and writes nothing to the journal. The request is held by value in this
// coroutine's frame, which keeps it alive for the reference that fetch_preview uses across its
// awaits.
Task<std::expected<json, ClientError>> preview_batch(Coordinator self, ImportRequest request) {
    if (auto valid = request.validate(); !valid) co_return failure(valid.error());
    if (auto allowed = self.import_access(); !allowed) co_return std::unexpected(allowed.error());
    auto result = co_await fetch_preview(self, request);
    // Lost access concerns the whole client and is also reported through network_error; other
    // failures go to the caller alone.
    if (!result && result.error().sentence() == sentences::access_revoked)
        self.network_error(result.error());
    co_return result;
}

// The stored binding rows of each task checked and inserted, the import confirmed and every
// binding reloaded, in one transaction; the loaded map, or the first failure (nothing kept).
std::expected<LocalTaskWorktrees, ClientError> confirm_bindings(sqlite::Database& database,
                                                                const ImportJournal& journal) {
    // Nothing is written for good until the commit at the end, so an error at any task leaves
    // neither bindings nor a confirmed state behind.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    const std::string& source_namespace = journal.request.source_namespace;
    // Both statements are prepared once and reset for each task of the batch.
    auto select = database.prepare(kStoredTaskBinding);
    auto insert = database.prepare(kBindingInsertion);
    if (!select || !insert) return cache_failed();
    // The rows this transaction holds as planned: the reload need not read them again.
    LocalTaskWorktrees written;
    for (const auto& task : journal.request.tasks) {
        // journal.items must be present here; confirm_saved checks this before the call.
        auto item = std::find_if(journal.items->begin(), journal.items->end(), [&](const json& i) {
            return torvi::json::text_equals(torvi::json::member(i, "source_key"), task.source_key);
        });
        if (item == journal.items->end()) return failure(sentences::unsupported_data);
        const std::string* task_id = torvi::json::text_of(torvi::json::member(*item, "task_id"));
        if (!task_id) return failure(sentences::unsupported_data);
        auto planned = imports::task_bindings(task, journal.bindings);
        if (!planned) return std::unexpected(planned.error());
        if (!select->reset() || !select->bind(1, std::string_view(source_namespace)) ||
            !select->bind(2, std::string_view(task.source_key)))
            return cache_failed();
        // At most one row can match, as the table is unique on namespace and key.
        auto row = select->step();
        if (!row) return cache_failed();
        const bool stored_before = *row;
        if (stored_before) {
            auto stored_id = select->text(0);
            auto stored_text = select->text(1);
            // A source that is already mapped may be imported again only under the same task id
            // and, as checked next, with the same bindings. An identical row passes, which lets
            // different batches contain the same task.
            if (!stored_id || !stored_text || *stored_id != *task_id)
                return failure(sentences::import_mapping_conflict);
            auto stored = torvi::json::read_text<Bindings>(*stored_text);
            if (!stored || *stored != *planned) return failure(sentences::import_mapping_conflict);
        }
        // The insertion also runs when the row exists and is then ignored, so both cases share one
        // path.
        auto text = imports::encode(*planned);
        if (!text) return std::unexpected(text.error());
        if (!insert->reset() || !insert->bind(1, std::string_view(*task_id)) ||
            !insert->bind(2, std::string_view(source_namespace)) ||
            !insert->bind(3, std::string_view(task.source_key)) ||
            !insert->bind(4, std::string_view(*text)) || !insert->run())
            return cache_failed();
        // Either row now holds the planned bindings under this task id; an insertion ignored
        // for another row of the same task id leaves that row to be read.
        if (stored_before || database.changes() == 1)
            written[*task_id] = std::move(*planned);
    }
    // Shares the transaction with the binding rows, so an import never appears as confirmed
    // without them.
    auto confirm = database.prepare(kConfirmation);
    if (!confirm || !confirm->bind(1, std::string_view(journal.import_id)) || !confirm->run())
        return cache_failed();
    // Reloading before the commit sees the rows just written, and a failed reload undoes the
    // confirmation as well. The rows in written are not decoded again.
    auto worktrees = imports::load_local_worktrees(database, std::move(written));
    if (!worktrees) return std::unexpected(worktrees.error());
    // A process that ends here has committed nothing: the import is still pending with its
    // receipt, and a retry continues without another POST.
    kill_point("import.confirming");
    if (!transaction->commit()) return cache_failed();
    return worktrees;
}

// Brings a pending import to confirmation: post the batch unless a receipt exists, store the
// receipt, fetch a snapshot, compare the server's rows, then write the bindings and publish the
// view. journal and posted refer to the caller's variables and are updated along the way, so that
// after a failure the caller can tell how far the import came.
Task<std::expected<json, ClientError>> confirm_saved(Coordinator self, ImportJournal& journal,
                                                    bool& posted) {
    if (auto known = co_await self.authenticate(); !known) co_return std::unexpected(known.error());
    if (!journal.items) {
        // Set before the await because once the send starts its effect is unknown. Only a final
        // rejection sets it back; a lost connection or an unreadable reply leaves it true.
        posted = true;
        SendOutcome sent = co_await post_import(self, kImportPath, journal.request, journal.import_id);
        if (!sent.reply) {
            if (!sent.rejected) co_return std::unexpected(sent.reply.error());
            posted = false;
            // Settles the row as failed first. If that write fails, its error is returned in place
            // of the rejection.
            if (auto failed = self.fail_import(journal.import_id, sent.reply.error().sentence());
                !failed)
                co_return std::unexpected(failed.error());
            co_return std::unexpected(sent.reply.error());
        }
        // A reply that does not fit the batch is not stored. The import then has no receipt, and
        // the next retry posts it again under the same key.
        auto items = imports::validate_receipt(journal.request, *sent.reply);
        if (!items) co_return std::unexpected(items.error());
        // A process that ends here has the service's answer but no stored receipt, so a retry has
        // to send the batch again.
        kill_point("import.replied");
        {
            // The block releases the cache before snapshot() is awaited.
            CacheGuard cache = self.lock_cache();
            if (auto stored = imports::store_receipt(cache->database, journal.import_id, *items);
                !stored)
                co_return std::unexpected(stored.error());
        }
        // Brings the journal in memory in line with the row just updated, which now has a receipt
        // and no error.
        journal.items = std::move(*items);
        journal.error.reset();
        kill_point("import.receipt_stored");
    }
    if (auto fetched = co_await self.snapshot(); !fetched) co_return std::unexpected(fetched.error());
    kill_point("import.snapshot");
    CacheGuard cache = self.lock_cache();
    // The cache was not locked during the awaits, so the connection state is read again before the
    // view's tasks are relied on.
    if (cache->view->connection == "unauthorized") co_return failure(sentences::access_revoked);
    if (!journal.items) co_return failure(sentences::unsupported_data);
    if (auto canonical = imports::validate_canonical(cache->view->tasks, journal.request,
                                                     *journal.items);
        !canonical)
        co_return std::unexpected(canonical.error());
    // From the comparison above until the view is published the guard is held without an await, so
    // no other holder of it sees the new rows beside the old view.
    auto worktrees = confirm_bindings(cache->database, journal);
    if (!worktrees) co_return std::unexpected(worktrees.error());
    // The published view is const and shared. A changed copy replaces the pointer, and whoever
    // holds the old view keeps it intact.
    ClientView view = *cache->view;
    view.local_task_worktrees = std::move(*worktrees);
    cache->view = std::make_shared<const ClientView>(std::move(view));
    self.publish(cache);
    // Mirrors the committed row, since the value returned below is made from this journal and not
    // read back from the database.
    journal.state = std::string(imports::state::confirmed);
    journal.error.reset();
    co_return imports::value_of(journal);
}

// Acts on the saved state: a failed import repeats its verdict, a confirmed one returns its
// journal, and neither contacts the service. Only a pending one goes on to confirm_import.
Task<std::expected<json, ClientError>> execute_saved(Coordinator self, ImportJournal journal) {
    if (journal.state == imports::state::failed) {
        const std::string_view stored = journal.error ? std::string_view(*journal.error) : "";
        // Only these two reasons are repeated as stored; a missing or different one becomes the
        // general rejection.
        if (stored == sentences::import_capacity_exceeded ||
            stored == sentences::import_source_conflict)
            co_return failure(stored);
        co_return failure(sentences::import_rejected);
    }
    if (journal.state == imports::state::confirmed) {
        auto value = imports::value_of(journal);
        if (!value) co_return cache_failed();
        co_return value;
    }
    // A stored receipt means an earlier run already sent the batch, so sent starts as true
    // although nothing will be posted this time.
    bool sent = journal.items.has_value();
    auto confirmed = co_await self.confirm_import(journal, sent);
    if (confirmed) co_return confirmed;
    if (confirmed.error().sentence() == sentences::access_revoked)
        self.network_error(confirmed.error());
    CacheGuard cache = self.lock_cache();
    // Records the reason without settling the import. If confirm_saved has already marked it
    // failed, the row is no longer pending and this update leaves it alone.
    const auto recorded = imports::record_error(cache->database, journal.import_id,
                                                confirmed.error().sentence(), false);
    // When unsaved_outcome yields something, the caller receives the journal as a value and not as
    // an error. This is decided first, so a failure to record the error is returned only when it
    // yields nothing.
    if (auto unsaved = unsaved_outcome(sent, confirmed.error(), recorded))
        co_return imports::value_of(saved_but_unconfirmed(std::move(journal), *unsaved));
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return confirmed;
}

// The saved import of an identical batch with identical bindings, or a new pending one.
std::expected<ImportJournal, ClientError> saved_or_recorded(sqlite::Database& database,
                                                            const ImportRequest& request,
                                                            const Bindings& bindings) {
    // The caller holds the cache guard throughout, so the search, the limit check and the
    // insertion act as one step for others using that guard.
    auto saved = imports::load_imports(database);
    if (!saved) return std::unexpected(saved.error());
    // Matches in any state. Submitting a batch again therefore resumes a pending import under its
    // old id, returns a confirmed one, or repeats the verdict of a failed one, without a second
    // row.
    for (ImportJournal& journal : *saved)
        if (journal.request == request && journal.bindings == bindings) return std::move(journal);
    if (auto mapped = imports::check_plan_mappings(database, request, bindings); !mapped)
        return std::unexpected(mapped.error());
    auto pending = imports::pending_count(database);
    if (!pending) return std::unexpected(pending.error());
    // Limits new imports only: an identical pending batch was returned above, so a full journal
    // does not keep it from being resumed.
    if (*pending >= imports::kPendingLimit) return failure(sentences::imports_pending);
    // This id names the journal row and later serves as the idempotency key.
    auto fresh = torvi::uuid::random_v4();
    if (!fresh) return cache_failed();
    ImportJournal journal{torvi::uuid::to_text(*fresh), std::string(imports::state::pending),
                          request, bindings, std::nullopt, std::nullopt};
    // The row is saved before anything is sent, so an interrupted import can be found and retried
    // by its id.
    if (auto inserted = imports::insert_import(database, journal); !inserted)
        return std::unexpected(inserted.error());
    return journal;
}

// The batch and its bindings are checked before the lock is taken, then the import is recorded and
// executed.
Task<std::expected<json, ClientError>> run_import(Coordinator self, ImportRequest request,
                                              Bindings bindings) {
    if (auto valid = request.validate(); !valid) co_return failure(valid.error());
    if (auto mapped = imports::validate_bindings(request, bindings); !mapped)
        co_return std::unexpected(mapped.error());
    // Lives in the coroutine's frame until the import has ended, which keeps the operation lock
    // across all the awaits in between.
    auto held = self.try_lock(OperationLock::import);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.import_access(); !allowed) co_return std::unexpected(allowed.error());
    std::expected<ImportJournal, ClientError> journal;
    {
        // The guard ends with this block, because the steps under execute_import lock the cache
        // for themselves.
        CacheGuard cache = self.lock_cache();
        journal = saved_or_recorded(cache->database, request, bindings);
    }
    if (!journal) co_return std::unexpected(journal.error());
    kill_point("import.recorded");
    co_return co_await self.execute_import(std::move(*journal));
}

// Runs a saved import again from its journal row alone; the request and bindings come from there,
// so the caller supplies just the id.
Task<std::expected<json, ClientError>> retry_saved_import(Coordinator self, std::string import_id) {
    if (!torvi::uuid::is_uuid_text(import_id)) co_return failure(sentences::import_invalid);
    auto held = self.try_lock(OperationLock::import);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.import_access(); !allowed) co_return std::unexpected(allowed.error());
    std::optional<ImportJournal> found;
    {
        CacheGuard cache = self.lock_cache();
        auto saved = imports::load_imports(cache->database);
        if (!saved) co_return std::unexpected(saved.error());
        // The import id is the table's primary key, so at most one entry matches and is moved out.
        for (ImportJournal& journal : *saved)
            if (journal.import_id == import_id) found = std::move(journal);
    }
    // A well-formed id without a row, for instance one trimmed from the journal, gets a different
    // sentence from a malformed id.
    if (!found) co_return failure(sentences::import_unavailable);
    co_return co_await self.execute_import(std::move(*found));
}

}  // namespace

// Lists imports of every state, oldest first. If one journal cannot be turned into a value, the
// whole listing fails.
std::expected<json, ClientError> Coordinator::task_imports() const {
    CacheGuard cache = lock_cache();
    auto saved = imports::load_imports(cache->database);
    if (!saved) return std::unexpected(saved.error());
    json listing = json::array();
    for (const ImportJournal& journal : *saved) {
        auto value = imports::value_of(journal);
        if (!value) return std::unexpected(value.error());
        listing.push_back(std::move(*value));
    }
    return listing;
}

// Locks the cache itself; confirm_saved calls it while holding no guard of its own.
std::expected<void, ClientError> Coordinator::fail_import(std::string_view import_id,
                                                          std::string_view sentence) const {
    CacheGuard cache = lock_cache();
    return imports::record_error(cache->database, import_id, sentence, true);
}

// Runs the mapping checks of an import without saving or sending anything. The pending limit is
// not examined, so a mapping that passes can still be refused when imported.
std::expected<void, ClientError> Coordinator::validate_import_mapping(
    const ImportRequest& request, const Bindings& bindings) const {
    if (auto valid = request.validate(); !valid) return failure(valid.error());
    if (auto mapped = imports::validate_bindings(request, bindings); !mapped) return mapped;
    CacheGuard cache = lock_cache();
    return imports::check_plan_mappings(cache->database, request, bindings);
}

// This is not a coroutine: it hands a copy of the coordinator to one, so the returned task does
// not depend on this object. The wrappers below do the same.
Task<std::expected<json, ClientError>> Coordinator::preview_import(ImportRequest request) const {
    return preview_batch(*this, std::move(request));
}

Task<std::expected<json, ClientError>> Coordinator::import_tasks(ImportRequest request,
                                                                 Bindings bindings) const {
    return run_import(*this, std::move(request), std::move(bindings));
}

Task<std::expected<json, ClientError>> Coordinator::retry_import(std::string import_id) const {
    return retry_saved_import(*this, std::move(import_id));
}

Task<std::expected<json, ClientError>> Coordinator::execute_import(ImportJournal journal) const {
    return execute_saved(*this, std::move(journal));
}

// The journal and the flag are passed by reference and must outlive the task; execute_saved keeps
// both in its own frame while it awaits.
Task<std::expected<json, ClientError>> Coordinator::confirm_import(ImportJournal& journal,
                                                                  bool& sent) const {
    return confirm_saved(*this, journal, sent);
}

}  // namespace torvi_client
