// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi/repositories/repository_view.h"
#include "torvi_repositories/repository.h"

TORVI_JSON_RECORD_CODEC(torvi::repositories::RepositoryView);
TORVI_JSON_RECORD_CODEC(torvi_repositories::Remote);
TORVI_JSON_RECORD_CODEC(torvi_repositories::Repository);
TORVI_JSON_RECORD_CODEC(torvi_repositories::Discovery);
