// torvi-launch-files LAUNCH_DIR EXECUTABLE CREDENTIAL WORD FOLDER [RESUME_ID]: runs
// write_launch_files (a sixth argument, even empty, is the resume identifier) and prints
// {"command":…,"notes":[…]} with status 0, or {"error":sentence} with status 1.
#include <iostream>
#include <optional>
#include <string>

#include "torvi/json/write.h"
#include "torvi_bridge/launch/launch_files.h"

int main(int argc, char** argv) {
    const auto print = [](const nlohmann::json& line) {
        std::cout << torvi::json::dump(line) << "\n";
    };
    if (argc != 6 && argc != 7) {
        print({{"error",
                "usage: torvi-launch-files LAUNCH_DIR EXECUTABLE CREDENTIAL WORD FOLDER "
                "[RESUME_ID]"}});
        return 1;
    }
    std::optional<std::string> resume;
    if (argc == 7) resume = argv[6];
    const auto written = torvi_bridge::launch::write_launch_files(argv[1], argv[2], argv[3],
                                                                  argv[4], argv[5], resume);
    if (!written) {
        print({{"error", written.error()}});
        return 1;
    }
    // The value form sorts its keys: "command" comes before "notes".
    print({{"command", written->command}, {"notes", written->notes}});
    return 0;
}
