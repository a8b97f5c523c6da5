// The request files of the get command: a map from each file's description (lower case) to its
// FILE_ID in table listfile, through which a line that holds only a description fetches that
// file. The control thread reloads it every hour; a command naming a file the database no longer
// has reloads it at once.
//
// Threads: g_RequestFiles is touched by the control thread only (and by the tests while no thread
// runs); ReloadRequestFiles queries the database on the calling thread while it holds
// g_csDatabaseProxy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "datastore/record.h"

// How often the request-file map is reloaded.
constexpr int64_t kRequestFileReloadSeconds = 3600;

// Lower-cased request-file description -> FILE_ID.
extern std::map<std::string, long> g_RequestFiles;

// The two columns of listfile that the request-file map needs.
class CRequestFileNameRecord : public CPartialDatabaseRecord {
 public:
  explicit CRequestFileNameRecord(CDatabaseManager* db = nullptr) : CPartialDatabaseRecord(db) {}
  std::string GetDefaultSQL() override { return ""; }
  int GetFields() override { return 2; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t m_FileId = 0;
  std::string m_Descr;
};

// Refills g_RequestFiles from the database; a failed query or an empty table leaves it empty.
void ReloadRequestFiles();
