#pragma once
// The environment of a child that a test starts: this process's variables, with the given ones
// put in place of those of the same names or beside them, held as the strings and the
// null-ended array that posix_spawn takes. The array points into the strings, so keep the
// object alive until the child is spawned. One thread.

#include <map>
#include <string>
#include <vector>

namespace torvi::testing {

class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& overrides);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    char** envp() { return pointers_.data(); }

  private:
    std::vector<std::string> variables_;
    std::vector<char*> pointers_;
};

}  // namespace torvi::testing
