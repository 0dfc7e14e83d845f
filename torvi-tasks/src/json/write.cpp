/*
 * Gives the text form of either tree type by running write_value into a string sink.
 */
#include "torvi/json/write.h"

namespace torvi::json {

std::string dump(const Value& value) {
    StringSink sink;
    write_value(sink, value);
    return sink.take();
}

std::string dump(const nlohmann::json& value) {
    StringSink sink;
    write_value(sink, value);
    return sink.take();
}

}  // namespace torvi::json
