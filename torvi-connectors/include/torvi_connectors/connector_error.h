#pragma once
// The failure of a connector-engine operation: one fixed English sentence
// (see torvi_connectors/sentences.h), shown as exactly that sentence. Plain
// value; any thread.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace torvi_connectors {

class ConnectorError {
  public:
    explicit ConnectorError(std::string_view sentence) : sentence_(sentence) {}

    const std::string& sentence() const { return sentence_; }

    bool operator==(const ConnectorError&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const ConnectorError& error) {
        return out << error.sentence_;
    }

  private:
    std::string sentence_;
};

template <class T>
using ConnectorResult = std::expected<T, ConnectorError>;

inline std::unexpected<ConnectorError> connector_failure(std::string_view sentence) {
    return std::unexpected(ConnectorError(sentence));
}

}  // namespace torvi_connectors
