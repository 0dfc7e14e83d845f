// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_client/imports/import_repository_binding.h"
#include "torvi_client/imports/journal.h"

TORVI_JSON_RECORD_CODEC(torvi_client::imports::ImportRepositoryBinding);
TORVI_JSON_RECORD_CODEC(torvi_client::imports::ImportJournal);
