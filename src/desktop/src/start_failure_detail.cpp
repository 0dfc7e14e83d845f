/*
 * Chooses the dialog's text by the error's cause, and names the data directory in each case.
 */
#include "torvi/desktop/start_failure_detail.h"

#include <cerrno>

namespace torvi::desktop {

std::string start_failure_detail(const std::filesystem::path& data_directory,
                                 std::error_code cause) {
    const std::string folder = data_directory.string();
    // An exhausted quota is told as a full disk, since freeing space helps in both cases.
    if (cause == std::errc::no_space_on_device || cause.value() == EDQUOT)
        return "The disk that holds " + folder +
               " is full. Free some space on it, then start Torvi again.";
    if (cause == std::errc::read_only_file_system || cause == std::errc::permission_denied) {
        const char* code = cause == std::errc::read_only_file_system ? "EROFS" : "EACCES";
        return "The folder " + folder + " is read-only (" + code +
               "), so Torvi cannot write its files there. Make it writable, then start Torvi "
               "again.";
    }
    // Also the answer for the default cause, whose value 0 matches no case above.
    return "Torvi keeps its data in " + folder + ".";
}

}  // namespace torvi::desktop
