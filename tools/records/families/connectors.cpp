// The agent connector engine's stored records.
#include "registry.h"
#include "torvi_connectors/records.h"

namespace {

const torvi::records::Register<torvi_connectors::Record> record("ConnectorRecord");
const torvi::records::Register<torvi_connectors::ConnectionView> view("ConnectionView");
const torvi::records::Register<torvi_connectors::Attempt> attempt("Attempt");
const torvi::records::Register<torvi_connectors::WorktreeContext> worktree("WorktreeContext");

}  // namespace
