/*
 * Merges the overrides into the inherited environment and lays the result out for posix_spawn.
 */
#include "torvi/testing/child_environment.h"

extern char** environ;

namespace torvi::testing {

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::string>& overrides) {
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (!overrides.contains(text.substr(0, text.find('=')))) variables_.push_back(text);
    }
    for (const auto& [name, value] : overrides) variables_.push_back(name + "=" + value);
    // Taken only once variables_ has stopped growing, since a reallocation would leave these
    // pointers dangling.
    for (auto& variable : variables_) pointers_.push_back(variable.data());
    pointers_.push_back(nullptr);
}

}  // namespace torvi::testing
