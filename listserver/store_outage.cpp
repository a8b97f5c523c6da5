#include "listserver/store_outage.h"

#include <vector>

#include "foundation/runtime/log.h"
#include "listserver/database_proxy.h"

void CStoreOutage::Failed(const std::string& what) {
  if (m_ongoing) return;
  m_ongoing = true;
  Log("%s: the data store failed (%s).  Waiting messages stay in their mailbox until it works again.",
      m_worker.c_str(), what.c_str());
}

void CStoreOutage::Worked() {
  if (!m_ongoing) return;
  m_ongoing = false;
  Log("%s: the data store works again.", m_worker.c_str());
}

bool DatabaseAnswers() {
  if (g_pDatabaseProxy == nullptr) return false;
  auto answers = [] {
    std::vector<std::string> names;
    bool failed = false;
    (void)g_pDatabaseProxy->GetListNames(names, &failed);  // an empty table is an answer too
    return !failed;
  };
  if (answers()) return true;
  // A lookup made on a dropped connection proves nothing, even once it is open again: the caller
  // waits for its next pass, which finds the new connection.
  (void)g_pDatabaseProxy->Reconnect();
  return false;
}
