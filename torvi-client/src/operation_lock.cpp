/*
 * Turns the kind of operation that holds a lock into the sentence that tells the user what is in
 * progress; a pure lookup without state.
 */
#include "torvi_client/operation_lock.h"

#include "torvi_client/sentences.h"

namespace torvi_client {

std::string_view held_sentence(OperationLock lock) {
    switch (lock) {
        case OperationLock::task_creation:
            return sentences::task_creation_in_progress;
        case OperationLock::import:
            return sentences::import_in_progress;
        case OperationLock::task_edit:
            return sentences::task_edit_in_progress;
        case OperationLock::release:
            return sentences::release_change_in_progress;
        case OperationLock::review:
            return sentences::review_change_in_progress;
        case OperationLock::image_publication:
            return sentences::image_publication_in_progress;
    }
    // Reached only by a value that matches no case, which then reads as a task edit. Without a
    // default label, compilers can warn when a new enumerator has no case.
    return sentences::task_edit_in_progress;
}

}  // namespace torvi_client
