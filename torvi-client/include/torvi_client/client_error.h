#pragma once
// The failure of a workspace-client operation: one complete English sentence
// for the user, fixed per cause (see torvi_client/sentences.h). No code, no
// cause chain; its text is the sentence. Plain value; any thread.

#include <ostream>
#include <string>
#include <string_view>

namespace torvi_client {

class ClientError {
public:
    explicit ClientError(std::string_view sentence) : sentence_(sentence) {}

    const std::string& sentence() const { return sentence_; }

    bool operator==(const ClientError&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const ClientError& error) {
        return out << error.sentence_;
    }

private:
    std::string sentence_;
};

}  // namespace torvi_client
