#pragma once
// The failure of a connector call or of a group message: one of four kinds, each with its
// fixed sentence. Shown as its sentence alone; the kind is for the caller (a saved message
// stays pending on `Unavailable`). Plain value; any thread.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace torvi_client::connector {

enum class FailureKind : std::uint8_t {
    Unavailable = 0,
    Unauthorized = 1,
    Stale = 2,
    Rejected = 3,
};

// "Unavailable", "Unauthorized", "Stale" or "Rejected".
std::string_view kind_name(FailureKind kind);

class CommandFailure {
  public:
    // The failure of that kind with its kind's sentence.
    explicit CommandFailure(FailureKind kind);
    // A failure of that kind with another fixed sentence (the group journal's refusals).
    CommandFailure(FailureKind kind, std::string_view sentence) : kind_(kind), sentence_(sentence) {}

    FailureKind kind() const { return kind_; }
    std::string_view sentence() const { return sentence_; }

    bool operator==(const CommandFailure&) const = default;

  private:
    FailureKind kind_;
    std::string_view sentence_;
};

inline std::ostream& operator<<(std::ostream& out, const CommandFailure& failure) {
    return out << failure.sentence();
}

}  // namespace torvi_client::connector
