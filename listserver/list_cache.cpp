/*
 * Copying and updating take the same mutex for their whole run, so a snapshot holds an update
 * whole or not at all.
 */
#include "listserver/list_cache.h"

#include "platform/base/ascii.h"

std::vector<CListRecord> g_ListCache;
std::mutex g_csListCache;
bool g_bListCacheStale = false;

void GetListSnapshot(std::vector<CListRecord>& lists) {
  std::lock_guard<std::mutex> lock(g_csListCache);
  lists.assign(g_ListCache.begin(), g_ListCache.end());
}

void UpdateCachedList(const CListRecord& rec) {
  std::lock_guard<std::mutex> lock(g_csListCache);
  for (CListRecord& cached : g_ListCache) {
    if (merrowtide::base::EqualsNoCase(cached.m_Name, rec.m_Name)) {
      cached = rec;
      break;
    }
  }
  // Without a match nothing was stored above, so this flag alone records the update.
  g_bListCacheStale = true;
}
