// The synchronisation loop: each pass refreshes the stored states, discards
// the images of ended connections and then carries every live connection one
// step on the service (register, bind, or report its deliveries), resuming
// from what its record holds. Every change is saved record by record; the
// loop publishes once after each pass.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine_helpers.h"
#include "failures.h"
#include "torvi/crypto/sha256.h"
#include "torvi/json/integer.h"
#include "torvi/json/value_classes.h"
#include "torvi/platform/first_of.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors {
namespace {

using nlohmann::json;
using torvi::platform::Task;
using torvi_client::connector::CommandFailure;
using torvi_client::connector::FailureKind;

// Longest pause between two passes; also the rest taken when the view channel is closed.
constexpr auto kPassPeriod = std::chrono::milliseconds(500);

using detail::current_view;
using torvi::json::member;
using detail::storage_failure;
using torvi::json::text_equals;

// Gives nullopt for any value that is not a string, so callers can treat a mistyped reply field as
// a failure; get on such a value would throw instead.
std::optional<std::string> text_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added kind; until it gets a case, it ends as error, like Rejected.
std::string_view state_for(FailureKind kind) {
    switch (kind) {
        case FailureKind::Unavailable:
            return states::offline;
        case FailureKind::Unauthorized:
            return states::revoked;
        case FailureKind::Stale:
            return states::stale;
        case FailureKind::Rejected:
            break;
    }
    return states::error;
}

// What registration found in the view for the new session.
struct Registered {
    std::string session_id;
    // True when the session is already active at a destination other than the record's own.
    bool conflict = false;
    // Filled only for a group record, from the row that matches both its group and the session.
    std::optional<std::int64_t> generation;
};

// Looks for an active row of the session among the task bindings first, and among the group
// bindings only if none was found there. For a record of task T1, a session active under T2 is a
// conflict, one active under T1 is not, and one active in any group is. With no active row there
// is no conflict.
Registered search(const Record& record, const ClientView& view, std::string session_id) {
    Registered found;
    found.session_id = std::move(session_id);
    const bool group = is_group(record.view);
    const auto active_session = [&](const json& row) {
        return member(row, "active") == json(true) &&
               text_equals(member(row, "session_id"), found.session_id);
    };
    bool matched = false;
    for (const auto& row : view.bindings) {
        if (!active_session(row)) continue;
        found.conflict = group || !text_equals(member(row, "task_id"), record.view.task_id);
        matched = true;
        break;
    }
    if (!matched) {
        for (const auto& row : view.group_bindings) {
            if (!active_session(row)) continue;
            found.conflict = !group || !text_equals(member(row, "group_id"), *record.view.group_id);
            break;
        }
    }
    // Unlike the scans above, this one does not ask for an active row, so the generation of an
    // inactive binding of the same group and session is picked up too.
    if (group) {
        for (const auto& row : view.group_bindings) {
            if (text_equals(member(row, "group_id"), *record.view.group_id) &&
                text_equals(member(row, "session_id"), found.session_id)) {
                found.generation = torvi::json::as_integer(member(row, "generation"));
                break;
            }
        }
    }
    return found;
}

// The pointer leads into record.attempts, so it holds only while that record lives and its list is
// not changed; nullptr means the id is not there.
Attempt* attempt_by_id(Record& record, std::string_view id) {
    for (auto& attempt : record.attempts)
        if (attempt.id == id) return &attempt;
    return nullptr;
}

// Hashes the provider and its session id joined by a colon, so the same pair gives the same key
// each time: provider "p" with session "s1" hashes "p:s1". There is no key while the view's group
// connection version is 0 or the provider session id is unknown.
std::optional<std::string> conversation_key(const Record& record, const ClientView& view) {
    if (view.group_connection_version == 0 || !record.view.provider_session_id)
        return std::nullopt;
    return torvi::crypto::sha256_hex(record.view.provider + ":" +
                                     *record.view.provider_session_id);
}

// The steps of one pass, over one engine.
class Pass {
  public:
    explicit Pass(Engine engine) : engine_(std::move(engine)), inner_(engine_.inner()) {}

    // The store is locked only for the refresh at the start; everything awaited afterwards runs
    // without that lock, and each later change takes it anew. Because records can change during
    // those waits, the copy in `working` serves only as a list of ids to visit.
    Task<ConnectorResult<void>> run() {
        const torvi_client::SharedView view = current_view(*inner_.coordinator);
        std::vector<Record> working;
        std::vector<Record> ended;
        {
            auto store = inner_.store.lock();
            const std::uint64_t at = engine_.now();
            std::vector<Record> refreshed = store->records;
            for (auto& record : refreshed) refresh(record, *view, at);
            // An unchanged table is not written again: an idle pass costs no fsync.
            if (refreshed != store->records) {
                // Saving comes before the assignment: if it fails, memory keeps the old records,
                // so the next pass finds the difference again and retries the write.
                if (auto saved = save_all(store->database, refreshed); !saved)
                    co_return std::unexpected(saved.error());
                store->records = std::move(refreshed);
            }
            working = store->records;
            ended = cleanup_candidates(working, *view, at);
        }
        if (!ended.empty()) {
            const Engine engine = engine_;
            // The job captures its own copy of the engine, so it does not depend on this Pass
            // while it runs on another thread.
            std::move_only_function<ConnectorResult<void>()> cleanup = [engine] {
                return engine.cleanup_terminal_image_drafts();
            };
            auto cleaning = torvi::platform::run_blocking(std::move(cleanup),
                                                          std::string(sentences::storage));
            auto cleaned = co_await std::move(cleaning);
            // There are two layers of result: the outer one tells whether the blocking job ran,
            // the inner one is what the clean-up itself reported.
            if (!cleaned) co_return storage_failure();
            if (!*cleaned) co_return std::unexpected(cleaned->error());
        }
        // Refreshing and cleaning up have already happened and work offline as well; only the
        // steps below need the service, so being offline counts as success.
        if (view->connection != "online") co_return ConnectorResult<void>{};

        for (const auto& listed : working) {
            auto current = engine_.current_record(listed.view.id);
            if (!current) co_return std::unexpected(current.error());
            if (!*current) continue;
            // The steps take this reference and use it across their own waits. It stays valid
            // because `current` lives in this coroutine until the step has finished.
            const Record& record = **current;
            if (terminal(record.view) || !record.provider_session) continue;
            ConnectorResult<void> step;
            // The fields already filled decide the step, and a record gets one step per pass. A
            // new record registers in one pass, binds in a later one once session_id is saved, and
            // sends receipts after binding_generation is saved.
            if (!record.view.session_id) {
                auto registering = register_session(record);
                step = co_await std::move(registering);
            } else if (!record.view.binding_generation) {
                auto binding = bind(record);
                step = co_await std::move(binding);
            } else {
                auto reporting = send_receipts(record);
                step = co_await std::move(reporting);
            }
            // A command refused by the service does not end the pass: command_failed writes it
            // into the record and returns success, so the next record still gets its turn. Failed
            // saves and unusable replies do end it, and the remaining records wait for the next
            // pass.
            if (!step) co_return step;
        }
        co_return ConnectorResult<void>{};
    }

  private:
    // A change of one record, saved on its own; `skip_final` leaves a record
    // that is final under the view as it was (it is still written).
    ConnectorResult<void> change(std::string_view id, bool skip_final,
                                 const std::function<void(Record&)>& apply) {
        const torvi_client::SharedView view = current_view(*inner_.coordinator);
        auto store = inner_.store.lock();
        const std::uint64_t at = engine_.now();
        auto saved = update_record(*store, id, [&](Record& copy) {
            // The refresh happens on the copy under the lock, so a record that ended while a
            // command was in flight is noticed here and `apply` is not run on it.
            if (skip_final) {
                refresh(copy, *view, at);
                if (terminal(copy.view)) return ConnectorResult<void>{};
            }
            apply(copy);
            return ConnectorResult<void>{};
        });
        if (!saved) return std::unexpected(saved.error());
        return {};
    }

    // The command key depends on the record id alone, for instance "c1:register", so a repeat in a
    // later pass carries the same key.
    Task<ConnectorResult<void>> register_session(const Record& record) {
        const std::string id = record.view.id;
        const torvi_client::SharedView view = current_view(*inner_.coordinator);
        torvi_client::connector::RegisterSession body{
            record.view.provider, record.view.worktree_ids, {true, true, false},
            conversation_key(record, *view)};
        auto calling = inner_.coordinator->register_session(id + ":register", std::move(body));
        auto reply = co_await std::move(calling);
        if (!reply) co_return engine_.command_failed(id, reply.error());
        auto session_id = text_of(member(*reply, "session_id"));
        if (!session_id) co_return storage_failure();

        // The view is read again because it may have moved on while the call was in flight; the
        // conflict check should see the latest bindings.
        const torvi_client::SharedView fresh = current_view(*inner_.coordinator);
        const Registered found = search(record, *fresh, std::move(*session_id));
        co_return change(id, true, [&](Record& copy) {
            copy.view.session_id = found.session_id;
            // A session active elsewhere is an error only for a record without a predecessor. One
            // that names a predecessor goes on and takes over the generation found, which bind
            // then sends as the expected one.
            if (found.conflict && !copy.predecessor) {
                copy.view.state = states::error;
                copy.view.error = std::string(sentences::other_destination);
            } else if (found.generation) {
                copy.expected_generation = *found.generation;
            }
        });
    }

    // Needs session_id to be set, which run makes sure of before choosing this step. The
    // generation and predecessor sent are those the record holds, so registration has to be saved
    // first.
    Task<ConnectorResult<void>> bind(const Record& record) {
        const std::string id = record.view.id;
        const bool group = is_group(record.view);
        torvi_tasks::groups::BindGroupSession body{*record.view.session_id,
                                                   record.view.worktree_ids,
                                                   record.expected_generation, record.predecessor};
        const std::string destination = group ? *record.view.group_id : record.view.task_id;
        auto calling = inner_.coordinator->bind_session(destination, group, id + ":bind",
                                                        std::move(body));
        auto reply = co_await std::move(calling);
        if (!reply) co_return engine_.command_failed(id, reply.error());
        const auto generation = torvi::json::as_integer(member(*reply, "generation"));
        const auto binding_id = text_of(member(*reply, "binding_id"));
        // Nothing is saved from a reply that lacks either field. The record then still has no
        // generation, so a later pass binds again with the same key.
        if (!generation || !binding_id) co_return storage_failure();

        if (auto bound = change(id, true,
                                [&](Record& copy) {
                                    // Setting the generation is what moves the record on to
                                    // receipts in later passes.
                                    copy.view.binding_generation = *generation;
                                    copy.view.binding_id = *binding_id;
                                    copy.binding_id = *binding_id;
                                    // The lifetime counts from the record's creation, not from the
                                    // moment of binding.
                                    copy.expires = copy.created + kBoundLifetime;
                                });
            !bound)
            co_return bound;
        // The replaced connection is revoked only after the save of the new binding has succeeded,
        // so a failed bind leaves the old one as it was. The id comparison keeps a record from
        // revoking itself.
        if (record.replaces && *record.replaces != id) {
            co_return change(*record.replaces, true, [](Record& copy) {
                copy.view.state = states::revoked;
                copy.view.error = std::string(sentences::replaced);
            });
        }
        co_return ConnectorResult<void>{};
    }

    // Sends at most one receipt per attempt in a pass, "provided" before "acknowledged". An
    // attempt that is acknowledged with neither receipt synced sends "provided" now and
    // "acknowledged" in a later pass, and after that is skipped. The record is read again for each
    // attempt, since the previous call may have taken time.
    Task<ConnectorResult<void>> send_receipts(const Record& record) {
        const std::string id = record.view.id;
        const bool group = is_group(record.view);
        for (const auto& listed : record.attempts) {
            auto current = engine_.current_record(id);
            if (!current) co_return std::unexpected(current.error());
            // The record is gone or has ended, or the connection is no longer online; the
            // remaining attempts are left alone without an error.
            if (!*current) co_return ConnectorResult<void>{};
            Record& fresh = **current;
            const Attempt* attempt = attempt_by_id(fresh, listed.id);
            if (attempt == nullptr || attempt->terminal || !attempt->provided) continue;
            const std::string attempt_id = attempt->id;

            const torvi_client::SharedView view = current_view(*inner_.coordinator);
            // An attempt that no longer fits the record and view is closed without a receipt. Here
            // and below skip_final is false, so the attempt's mark is kept even if the connection
            // has ended meanwhile.
            if (!attempt_current(fresh, *view, *attempt)) {
                if (auto marked = change(id, false, [&](Record& copy) {
                        if (Attempt* a = attempt_by_id(copy, attempt_id)) a->terminal = true;
                    });
                    !marked)
                    co_return marked;
                continue;
            }
            std::string state;
            if (!attempt->provided_synced) {
                state = "provided";
            } else if (attempt->acknowledged && !attempt->acknowledged_synced) {
                state = "acknowledged";
            } else {
                continue;
            }

            const auto feedback_id = text_of(member(attempt->delivery, "feedback_id"));
            const auto feedback_version =
                torvi::json::as_integer(member(attempt->delivery, "feedback_version"));
            const auto delivery_id = text_of(member(attempt->delivery, "id"));
            const auto generation = fresh.view.binding_generation;
            // The receipt carries both numbers unsigned: a negative one cannot be sent.
            if (!feedback_id || !feedback_version || !delivery_id || !generation ||
                *feedback_version < 0 || *generation < 0)
                co_return storage_failure();

            torvi_client::connector::DeliveryReceipt body{
                state, *feedback_id, static_cast<std::uint64_t>(*feedback_version),
                static_cast<std::uint64_t>(*generation)};
            // The state is part of the key, so the two receipts of attempt "a1" go out under
            // different keys, "a1:provided" and "a1:acknowledged".
            auto calling = inner_.coordinator->record_delivery_receipt(
                *delivery_id, group, attempt_id + ":" + state, std::move(body));
            auto reply = co_await std::move(calling);
            if (reply) {
                const bool provided = state == "provided";
                if (auto accepted = change(id, false, [&](Record& copy) {
                        // The attempt is looked up again in the copy being saved, since the
                        // pointer found earlier belongs to another copy and the attempt may have
                        // gone during the call.
                        Attempt* a = attempt_by_id(copy, attempt_id);
                        if (a == nullptr) return;
                        (provided ? a->provided_synced : a->acknowledged_synced) = true;
                    });
                    !accepted)
                    co_return accepted;
                continue;
            }
            const CommandFailure failure = reply.error();
            // These two kinds concern the whole connection rather than this receipt. The attempt
            // stays open so that its receipt can be sent later, and the other attempts are not
            // tried in this pass.
            if (failure.kind() == FailureKind::Unavailable ||
                failure.kind() == FailureKind::Unauthorized)
                co_return engine_.command_failed(id, failure);
            // A stale or rejected receipt would not do better on a repeat, so the attempt is
            // closed and the reason shown on the record, whose state is left alone. The loop then
            // goes on with the next attempt.
            if (auto refused = change(id, false, [&](Record& copy) {
                    if (Attempt* a = attempt_by_id(copy, attempt_id)) a->terminal = true;
                    copy.view.error = std::string(failure.sentence());
                });
                !refused)
                co_return refused;
        }
        co_return ConnectorResult<void>{};
    }

    // Must be declared before inner_, which is initialised from it and refers to what it gives
    // access to.
    Engine engine_;
    Inner& inner_;
};

// Ends when the coordinator publishes a view not seen yet; a closed channel
// can bring none, so it then only lets the period pass.
Task<void> view_changed(torvi::platform::WatchReceiver<torvi_client::SharedView>& views) {
    auto changing = views.changed();
    if (co_await std::move(changing)) co_return;
    // Without this rest a closed channel would end every wait at once and the loop would run
    // passes back to back.
    auto resting = torvi::platform::sleep_for(kPassPeriod);
    co_await std::move(resting);
}

Task<void> woken(Inner& inner) {
    auto waiting = inner.wakeup.wait();
    co_await std::move(waiting);
}

// Races three events by nesting one first_of in another: a wakeup, a new view, or the end of the
// period. The next pass therefore starts at the latest after about 500 ms.
Task<void> next_event(Inner& inner,
                      torvi::platform::WatchReceiver<torvi_client::SharedView>& views) {
    auto view = view_changed(views);
    auto period = torvi::platform::sleep_for(kPassPeriod);
    auto either = torvi::platform::first_of(std::move(view), std::move(period));
    auto wake = woken(inner);
    (void)co_await torvi::platform::first_of(std::move(wake), std::move(either));
}

// Has no exit of its own. One receiver serves all rounds, so what counts as an already seen view
// carries over from one wait to the next.
Task<void> loop(Engine engine) {
    auto views = engine.inner().coordinator->subscribe();
    for (;;) {
        auto pass = engine.sync_once();
        (void)co_await std::move(pass);
        // The result of the pass is dropped and publishing happens regardless, because a pass that
        // failed may have saved some records before it stopped.
        engine.publish();
        auto waiting = next_event(engine.inner(), views);
        co_await std::move(waiting);
    }
}

// Keeps the Pass in this coroutine's frame while run is suspended. run is a member coroutine and
// uses the object after each wait, so calling it on a temporary would leave it without one.
Task<ConnectorResult<void>> one_pass(Engine engine) {
    Pass pass(std::move(engine));
    auto running = pass.run();
    co_return co_await std::move(running);
}

}  // namespace

// The coroutine receives a copy of the engine, so the task does not depend on the object this was
// called on.
Task<void> Engine::sync_loop() const {
    return loop(*this);
}

Task<ConnectorResult<void>> Engine::sync_once() const {
    return one_pass(*this);
}

// Returns an empty optional, not an error, in three cases: the connection is not online, the id is
// unknown, or the record is terminal once refreshed. The refresh touches only the returned copy
// and runs after the lock is released; the stored record stays as it is.
ConnectorResult<std::optional<Record>> Engine::current_record(
    std::string_view connection_id) const {
    const torvi_client::SharedView view = current_view(*inner_->coordinator);
    if (view->connection != "online") return std::optional<Record>{};
    std::optional<Record> copy;
    {
        auto store = inner_->store.lock();
        for (const auto& record : store->records) {
            if (record.view.id == connection_id) {
                copy = record;
                break;
            }
        }
    }
    if (!copy) return copy;
    refresh(*copy, *view, now());
    if (terminal(copy->view)) return std::optional<Record>{};
    return copy;
}

// Success means that the failure was recorded, not that the command worked. A record already in a
// final state keeps its state and sentence, so a late failure cannot overwrite why it ended.
ConnectorResult<void> Engine::command_failed(std::string_view connection_id,
                                             const CommandFailure& failure) const {
    auto store = inner_->store.lock();
    auto saved = update_record(*store, connection_id, [&](Record& copy) {
        if (!final_state(copy.view.state)) {
            copy.view.state = std::string(state_for(failure.kind()));
            copy.view.error = std::string(failure.sentence());
        }
        return ConnectorResult<void>{};
    });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

}  // namespace torvi_connectors
