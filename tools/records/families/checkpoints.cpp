// The checkpoint and diff records. Summaries and context lines are read from
// the service only, so their `read` and `value` are for inspection.
#include "registry.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/checkpoint_summary.h"

namespace checkpoints_family {
namespace {

namespace reviews = torvi_tasks::reviews;
using torvi::records::Register;

const Register<reviews::DiffLineKind> diff_line_kind("DiffLineKind");
const Register<reviews::DiffLine> diff_line("DiffLine");
const Register<reviews::DiffHunk> diff_hunk("DiffHunk");
const Register<reviews::FileDiff> file_diff("FileDiff");
const Register<reviews::DiffComparison> diff_comparison("DiffComparison");
const Register<reviews::CheckpointSnapshot> checkpoint_snapshot("CheckpointSnapshot");
const Register<reviews::CheckpointSummary> checkpoint_summary("CheckpointSummary");
const Register<reviews::ContextLine> context_line("ContextLine");

}  // namespace
}  // namespace checkpoints_family
