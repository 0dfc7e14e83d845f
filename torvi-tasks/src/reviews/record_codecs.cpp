// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/checkpoint_summary.h"
#include "torvi_tasks/reviews/diff_comparison.h"
#include "torvi_tasks/reviews/diff_hunk.h"
#include "torvi_tasks/reviews/file_diff.h"
#include "torvi_tasks/reviews/review_decision.h"
#include "torvi_tasks/reviews/review_expected_head.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"
#include "torvi_tasks/reviews/review_request.h"
#include "torvi_tasks/reviews/review_request_view.h"
#include "torvi_tasks/reviews/review_scope_entry.h"
#include "torvi_tasks/reviews/review_scope_input.h"
#include "torvi_tasks/reviews/shared_repository.h"
#include "torvi_tasks/reviews/thread_resolution.h"
#include "torvi_tasks/reviews/unresolved_review_repository.h"

// The calls stand outside any namespace, so each record is given by its full name. A record nested
// in another, such as ReviewScopeEntry::Checkpoint, has its own line besides that of the enclosing
// type.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::CheckpointSnapshot);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::CheckpointSummary);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ContextLine);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::DiffComparison);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::DiffLine);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::DiffHunk);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::FileDiff);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewDecision);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewExpectedHead);
// The six mutation bodies come ahead of ReviewMutation, whose kind holds one of them. A new body
// needs a line here, and also a check and a make_canonical overload, because validation visits the
// kind with both.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::RequestReview);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::DecideReview);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::SetThreadResolution);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::RegisterRepository);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::Publish);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::mutation::Comment);
// Validation of a review request measures the JSON text of this whole record against a fixed
// limit, so a longer field name or an added field here lowers the number of repositories that fit.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewMutation);
// These are the kinds a ReviewQuery can hold. Apart from Repositories, a kind must have one of the
// identifier members that identifier_of looks for, or review_query.cpp does not build.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Requests);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Request);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Decision);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::ThreadResolutionEvent);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Decisions);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::ThreadResolution);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::ThreadResolutions);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Repositories);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Task);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Heads);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Checkpoint);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::query::Context);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewQuery);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewRequest);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewCoverage);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::EffectiveReviewDecision);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewDecisionCounts);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewRequestView);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeEntry::Checkpoint);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeEntry::Missing);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeEntry);
// Validation tells the input shapes apart by their members and not by their type: a shape with a
// reason has that text checked, and one without must have a checkpoint_id.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeInput::Checkpoint);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeInput::Missing);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ReviewScopeInput);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::SharedRepository);
// Not to be confused with query::ThreadResolutionEvent and query::ThreadResolution above, which
// share these short names and have codecs of their own.
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ThreadResolutionEvent);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::ThreadResolution);
TORVI_JSON_RECORD_CODEC(torvi_tasks::reviews::UnresolvedReviewRepository);
