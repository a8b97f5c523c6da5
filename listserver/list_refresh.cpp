/*
 * Rebuilds the list cache in a private copy, merging the database's lists into it, and swaps it in
 * under g_csListCache. The lock is released around the database reads, and g_bListCacheStale tells
 * whether the copy went out of date meanwhile. Statistics entries change during the merge, before
 * the swap.
 */
#include "listserver/list_refresh.h"

#include <algorithm>
#include <string>
#include <vector>

#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/server_status.h"

void RefreshListCache() {
  if (g_pDatabaseProxy == nullptr) return;
  std::unique_lock<std::mutex> lock(g_csListCache);
  for (;;) {
    // Cleared before the reads: clearing it later could wipe out the mark of an update they
    // missed.
    g_bListCacheStale = false;
    lock.unlock();

    std::vector<std::string> names;
    bool readFailed = false;
    if (!g_pDatabaseProxy->GetListNames(names, &readFailed) && readFailed) {
      // A database that cannot be read says nothing about which lists exist.
      return;
    }

    std::vector<CListRecord> working;
    lock.lock();
    working = g_ListCache;
    lock.unlock();

    for (const std::string& name : names) {
      CListRecord rec(&g_DatabaseManager);
      // The name stays in names, so the erase loop below spares an old copy.
      if (!g_pDatabaseProxy->GetList(rec, name)) continue;
      auto it = std::find_if(working.begin(), working.end(),
                             [&](const CListRecord& r) { return r.m_Name == name; });
      if (it != working.end()) {
        *it = rec;
      } else {
        working.push_back(rec);
        AddListStatistics(rec.m_Name);
      }
    }
    for (auto it = working.begin(); it != working.end();) {
      if (std::find(names.begin(), names.end(), it->m_Name) == names.end()) {
        RemoveListStatistics(it->m_Name);
        it = working.erase(it);
      } else {
        ++it;
      }
    }

    lock.lock();
    // Continues with the lock held, as the top of the loop expects.
    if (g_bListCacheStale) continue;  // an update landed meanwhile: read again
    g_ListCache = std::move(working);
    return;
  }
}
