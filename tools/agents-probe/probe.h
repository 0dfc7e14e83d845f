#pragma once
// The probe's commands over the agent connection requests and saved launches; each prints
// one line (the setup text as it stands) and returns the exit status. One thread.

#include <optional>
#include <string>

namespace torvi::agents_probe {

int providers(const std::string& word, const std::optional<std::string>& resume_id);
int load_launches(const std::string& directory);
int save_launches(const std::string& directory);
int setup_text();

}  // namespace torvi::agents_probe
