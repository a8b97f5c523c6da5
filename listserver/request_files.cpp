#include "listserver/request_files.h"

#include "listserver/database_proxy.h"
#include "platform/base/ascii.h"

std::map<std::string, long> g_RequestFiles;

void CRequestFileNameRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "FILE_ID", m_FileId);
  RFX_Text(fx, "DESCR", m_Descr, 255);
}

void ReloadRequestFiles() {
  g_RequestFiles.clear();
  // The query runs on this thread; the lock keeps it apart from every proxy request.
  DatabaseProxyLock lock(g_csDatabaseProxy);
  CRequestFileNameRecord record(&g_DatabaseManager);
  if (!record.Open("select file_id, descr from listfile", true, true)) return;
  while (!record.IsEOF()) {
    g_RequestFiles[merrowtide::base::AsciiLower(record.m_Descr)] = record.m_FileId;
    if (!record.MoveNext()) break;
  }
  record.Close();
}
