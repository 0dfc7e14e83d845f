/*
 * Gates commands on their way to the coordinator. checked refuses during shutdown, then passes on
 * a failure to get a coordinator, then refuses a profile that does not validate against the
 * coordinator's current view.
 */
#include "torvi/shell/guard.h"

#include "torvi/agent_api/identity.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell {

std::string_view shutdown_sentence(Module module) {
    switch (module) {
        case Module::reviews:
        case Module::images:
            return sentences::shutting_down;
        case Module::tasks:
        case Module::releases:
            return sentences::shutting_down_check_state;
        case Module::groups:
            return sentences::shutting_down_reopen;
        case Module::control:
            return sentences::shutting_down_operation;
    }
    // Reached only by a value outside the cases above. The switch has no default, so compilers can
    // warn about a new enumerator.
    return sentences::shutting_down;
}

platform::Task<Guarded> checked(DesktopState& state,
                                const torvi_bridge::agent::ProfileIdentity& profile,
                                std::string_view shutdown_sentence) {
    // Tested first, so that no coordinator is requested once shutdown has begun.
    if (state.is_shutting_down()) co_return std::unexpected(std::string(shutdown_sentence));
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return coordinator;
    const torvi_client::SharedView view = coordinator->view();
    if (auto valid = agent_api::validate_profile(*view, profile); !valid)
        co_return std::unexpected(std::string(valid.error()));
    co_return coordinator;
}

}  // namespace torvi::shell
