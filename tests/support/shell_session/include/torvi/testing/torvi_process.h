#pragma once
// Another `torvi` process started by a test with its own environment additions, its standard
// error kept in a file; waited for with a deadline. The leak checker is off in it (see the
// source). One thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvi::testing {

class TorviProcess {
  public:
    // Starts `executable` with `arguments`; `environment` is added to this process's own.
    // `stderr_file` receives its standard error.
    static std::optional<TorviProcess> start(const std::filesystem::path& executable,
                                             const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment,
                                             std::filesystem::path stderr_file);

    TorviProcess(TorviProcess&& other) noexcept;
    TorviProcess& operator=(TorviProcess&&) = delete;
    // Kills and reaps a process still running.
    ~TorviProcess();

    pid_t pid() const { return pid_; }
    void signal(int number) const;

    // Its exit status once it ended within `limit`, -(signal) when a signal ended it, none when
    // it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

    std::string standard_error() const;

  private:
    TorviProcess(pid_t pid, std::filesystem::path stderr_file)
        : pid_(pid), stderr_file_(std::move(stderr_file)) {}
    pid_t pid_ = -1;
    std::filesystem::path stderr_file_;
    std::optional<int> status_;
};

}  // namespace torvi::testing
