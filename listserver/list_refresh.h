// The refresh of the list cache (list_cache.h) from the database, through the database proxy, and
// of the statistics object with it: a list new in the database is registered for statistics, one
// that is gone is unregistered. A list update through the proxy that lands during a refresh
// makes the refresh read again, so the cache never ends up older than the last update.
//
// Failures: a failed read of the list names keeps the cache as it is (and the statistics); an
// empty list table empties it. A list that cannot be read keeps its old copy, or stays out when
// it is new. Nothing is logged here; the data store logs its own failures.
#pragma once

// Brings the cache into line with the database and the statistics object.
void RefreshListCache();
