/*
 * Runs a keyring prompt so that its task ends with the prompt or with the cancellation, whichever
 * is handled first. `prompt_async` creates a shared `PromptRun` and gives one share to the
 * cancellation source and one to the perform callback; both end in `finish`, where only the first
 * finds a task to return. `prompt_sync` drives the same path on a main context of its own, and
 * `class_init` puts the functions into the class that `prompt_service_type` registers.
 */
#include "prompt_service.h"

#include <memory>
#include <utility>

namespace torvi::platform {
namespace {

// One prompt in progress. Its task is returned exactly once, by whichever of
// the prompt's end and the cancellation comes first; both run in the task's
// main context, so they never race.
struct PromptRun {
    // Null once returned, which is how `finish` recognises the later arrival.
    GTask* task = nullptr;
    SecretPrompt* prompt = nullptr;
    GSource* cancelled = nullptr;

    ~PromptRun() {
        if (cancelled) {
            g_source_destroy(cancelled);
            g_source_unref(cancelled);
        }
        if (task) g_object_unref(task);
        g_object_unref(prompt);
    }
};

using SharedRun = std::shared_ptr<PromptRun>;

// Returns the task with the value (taken over) or else the error (taken over);
// nothing when it has been returned already.
void finish(PromptRun& run, GVariant* value, GError* error) {
    // Cleared before returning, because the task's callback may run inside the return call.
    GTask* task = std::exchange(run.task, nullptr);
    // The source's callback data holds a share of this run, and the run holds the source:
    // destroying the source breaks that cycle.
    if (run.cancelled) {
        g_source_destroy(run.cancelled);
        g_source_unref(std::exchange(run.cancelled, nullptr));
    }
    if (!task) {
        if (value) g_variant_unref(value);
        if (error) g_error_free(error);
        return;
    }
    // The destroy function frees the value if nobody collects it from the task.
    if (value)
        g_task_return_pointer(task, value, reinterpret_cast<GDestroyNotify>(&g_variant_unref));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

void on_performed(GObject* source, GAsyncResult* result, gpointer data) {
    // Deletes this callback's share on return; the run itself goes with the last share.
    std::unique_ptr<SharedRun> run(static_cast<SharedRun*>(data));
    GError* error = nullptr;
    GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
    // Dismissed: no value and no error.
    if (!value && !error)
        error = g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                                    "The unlock prompt was dismissed");
    finish(**run, value, error);
}

gboolean on_cancelled(GCancellable*, gpointer data) {
    PromptRun& run = **static_cast<SharedRun*>(data);
    // The prompt is asked to close, and not waited for: a service that never
    // answers would keep the call for good.
    g_dbus_proxy_call(G_DBUS_PROXY(run.prompt), "Dismiss", g_variant_new("()"),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // The perform callback may still arrive after this, for example with the dismissal just
    // requested; `finish` then finds no task and only frees its result.
    finish(run, nullptr,
           g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The keyring call was cancelled"));
    return G_SOURCE_REMOVE;
}

void delete_run(gpointer data) { delete static_cast<SharedRun*>(data); }

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&prompt_async));
    // Already cancelled: the task fails before the prompt is shown or a run is created.
    if (cancellable && g_cancellable_is_cancelled(cancellable)) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                "The keyring call was cancelled");
        g_object_unref(task);
        return;
    }
    auto run = std::make_shared<PromptRun>();
    run->task = task;
    run->prompt = SECRET_PROMPT(g_object_ref(prompt));
    if (cancellable) {
        run->cancelled = g_cancellable_source_new(cancellable);
        g_source_set_callback(run->cancelled,
                              reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&on_cancelled)),
                              new SharedRun(run), &delete_run);
        // Attached to the task's own context, so that cancellation, even from another thread, is
        // handled on the thread that runs that context.
        g_source_attach(run->cancelled, g_task_get_context(task));
    }
    // No cancellable here: libsecret's own cancellation waits for the service.
    secret_prompt_perform(prompt, nullptr, return_type, nullptr, &on_performed,
                          new SharedRun(run));
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

struct SyncPrompt {
    GMainLoop* loop;
    GAsyncResult* result = nullptr;
};

void on_sync_prompted(GObject*, GAsyncResult* result, gpointer data) {
    auto* sync = static_cast<SyncPrompt*>(data);
    sync->result = G_ASYNC_RESULT(g_object_ref(result));
    g_main_loop_quit(sync->loop);
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
    // `g_task_new` picks up the thread's default context, so this one must be pushed before
    // `prompt_async`; the loop below then dispatches nothing but this call's events.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    SyncPrompt sync{g_main_loop_new(context, FALSE)};
    prompt_async(self, prompt, return_type, cancellable, &on_sync_prompted, &sync);
    // GTask defers a result that is ready at once to the context, so `on_sync_prompted` cannot
    // quit the loop before it runs, and `result` is set when it ends.
    g_main_loop_run(sync.loop);
    GVariant* value = prompt_finish(self, sync.result, error);
    g_object_unref(sync.result);
    g_main_loop_unref(sync.loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return value;
}

void class_init(gpointer klass, gpointer) {
    auto* service = static_cast<SecretServiceClass*>(klass);
    service->prompt_sync = &prompt_sync;
    service->prompt_async = &prompt_async;
    service->prompt_finish = &prompt_finish;
}

}  // namespace

// The static local registers the type once even with several threads calling. The sizes are the
// parent's because the subclass adds no fields.
GType prompt_service_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(SECRET_TYPE_SERVICE, "TorviPromptService",
                                             query.class_size, &class_init, query.instance_size,
                                             nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

}  // namespace torvi::platform
