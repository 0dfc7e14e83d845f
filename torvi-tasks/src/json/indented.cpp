/*
 * Writes a JSON value as indented text into a string.
 */
#include "torvi/json/indented.h"

namespace torvi::json {

std::string dump_indented(const nlohmann::json& value) {
    StringSink sink;
    write_indented(sink, value);
    return sink.take();
}

}  // namespace torvi::json
