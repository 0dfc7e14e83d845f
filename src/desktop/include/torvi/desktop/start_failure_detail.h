#pragma once
// What the start-failure dialog says below its sentence: the cause in words and the way out
// when the system told why the data directory could not be written (a full disk, a read-only
// folder), else where Torvi keeps its data. Pure, any thread.

#include <filesystem>
#include <string>
#include <system_error>

namespace torvi::desktop {

std::string start_failure_detail(const std::filesystem::path& data_directory,
                                 std::error_code cause = {});

}  // namespace torvi::desktop
