// Any JSON value: `read` writes it compactly in input order, `value` with keys
// sorted; handy for checking escapes and the strict reader by hand.
#include "registry.h"

namespace json_value_family {
namespace {

const torvi::records::Register<torvi::json::Value> json_value("JsonValue");

}  // namespace
}  // namespace json_value_family
