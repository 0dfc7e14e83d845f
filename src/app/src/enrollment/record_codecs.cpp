// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/enrollment/pending_enrollment_view.h"

TORVI_JSON_RECORD_CODEC(torvi::enrollment::PendingEnrollment);
TORVI_JSON_RECORD_CODEC(torvi::enrollment::PendingEnrollmentView);
