// The list cache: a copy of every row of the list table, kept in step with the database and with
// the statistics object. Workers walk the lists from a snapshot (their own copy); a list new in
// the database is registered for statistics, one that is gone is unregistered.
//
// The refresh from the database is in list_refresh.h.
//
// Locking: g_csListCache guards the cache and the stale flag and is held only while copying,
// never across a database-proxy or statistics call (the proxy's list update takes it on the main
// loop's thread). A list update through the proxy marks the cache stale, and a refresh that was
// under way starts its pass again, so the cache never ends up older than the last update.
//
// Failures: a failed read of the list names keeps the cache as it is (and the statistics); an
// empty list table empties it. A list that cannot be read keeps its old copy, or stays out when
// it is new. Nothing is logged here; the data store logs its own failures.
#pragma once

#include <mutex>
#include <vector>

#include "datastore/listrecords.h"

extern std::vector<CListRecord> g_ListCache;
extern std::mutex g_csListCache;
extern bool g_bListCacheStale;

// The caller's array becomes a copy of the cache.
void GetListSnapshot(std::vector<CListRecord>& lists);
// Writes the values of rec into the cached list of the same name (ignoring case), when there is
// one, and marks the cache stale either way (the database proxy's list update).
void UpdateCachedList(const CListRecord& rec);
