// Every user-facing sentence of repository discovery and the saved
// discovery, in one table so that tests can compare each one exactly.
#pragma once

#include <string_view>

namespace torvi_repositories::sentences {

// Failures of a whole scan.
inline constexpr std::string_view folder_missing =
    "The selected folder is missing or cannot be accessed.";
// Ends the scan: a DiscoveryError carries one of these folder sentences in place of a Discovery,
// so no partial results or warnings come with it.
inline constexpr std::string_view not_a_folder = "Select a folder to discover repositories.";
inline constexpr std::string_view folder_not_utf8 =
    "The selected folder has a name that is not valid UTF-8.";

// Warnings of a scan.
inline constexpr std::string_view time_limit = "Repository discovery reached its time limit.";
// Concerns the whole run, 30 seconds by default, whereas the next sentence concerns the folder
// walk alone.
inline constexpr std::string_view scan_time_limit =
    "Repository discovery reached its folder scan time limit.";
// The walk gets its own limit or half of the time left when it starts, whichever is shorter: by
// default 15 seconds, but 10 if only 20 remain.
inline constexpr std::string_view path_memory_limit =
    "Repository discovery reached its path memory limit.";
// The default bound is 8 MiB of path text, counted over the queue and the candidates together.
inline constexpr std::string_view directory_limit =
    "Repository discovery reached its directory limit.";
// Counts subfolders queued over the whole walk, 100,000 by default, not those of a single folder.
inline constexpr std::string_view depth_limit =
    "Some folders exceeded the repository discovery depth limit.";
// With the default of 32, subfolders of a level 32 folder are still queued, but theirs are not.
inline constexpr std::string_view repository_limit =
    "Repository discovery reached its repository limit.";
inline constexpr std::string_view folder_unreadable =
    "A folder could not be read; other results were retained.";
// Names no folder, and warn drops a sentence already recorded, so ten unreadable folders reported
// with this text leave one warning.
inline constexpr std::string_view entry_unavailable =
    "A directory entry became unavailable during discovery.";
inline constexpr std::string_view repository_unavailable =
    "A repository folder became unavailable during discovery.";
inline constexpr std::string_view filters_disabled =
    "Content filters were disabled for read-only inspection; filtered files may appear modified.";
// Git stores the filtered form of a file; with the filter off, the raw working copy is compared
// with it and can differ without any edit.
inline constexpr std::string_view dirty_output_limit =
    "A repository's dirty state exceeded the output limit; it is conservatively marked modified.";
// The record's dirty flag starts as false, so an unfinished check has to set it, or unknown
// changes would read as none.
inline constexpr std::string_view dirty_incomplete =
    "A repository's dirty state could not be fully inspected; it is conservatively marked "
    "modified.";

// A candidate that failed, by GitError position; followed by its location.
inline constexpr std::string_view inspection_failures[] = {
    "Git could not be started. Install Git and try again.",
    "A Git repository could not be inspected; other results were retained.",
    "A repository redirected to a different working folder and was skipped.",
    "A Git inspection exceeded its time limit; other results were retained.",
    "A Git inspection exceeded its output limit; other results were retained.",
    "A repository returned names that are not valid UTF-8 and was skipped.",
    "A Git inspection could not be read; other results were retained.",
};

// The saved discovery.
inline constexpr std::string_view load_failed =
    "Saved repositories could not be loaded. Choose your folder again.";
inline constexpr std::string_view save_failed = "Repository discovery could not be saved.";
inline constexpr std::string_view too_much_metadata =
    "This folder has too much repository metadata. Choose a smaller folder.";
inline constexpr std::string_view folder_unavailable =
    "The selected folder is unavailable. Choose it again when it is accessible.";
inline constexpr std::string_view no_saved_folder = "Choose a project folder first.";
inline constexpr std::string_view forget_failed =
    "The folder could not be removed from Torvi. Your project files are unchanged.";
inline constexpr std::string_view scan_failed = "The project folder could not be scanned.";
inline constexpr std::string_view settings_not_saved = "Torvi could not save local settings.";

}  // namespace torvi_repositories::sentences
