// CMerrowtideDatabaseManager: the database manager of this system. It opens the data source
// "Merrowtide" with the user and password of the settings, and adds the list-level queries and
// shortcuts, and the schema operations, that the services and tools use.
//
// Every text reaches a statement as a bound parameter; names are matched ignoring ASCII case by
// folding both the column and the value. The queries return false for a failed statement and for
// an empty result alike (a failure is also logged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datastore/dbmanager.h"
#include "datastore/dbtime.h"
#include "datastore/listrecords.h"
#include "datastore/message.h"
#include "datastore/userrecords.h"

// The data source name, and the database name passed where the data source names none.
#define MERROWTIDE_DSN "Merrowtide"

class CMerrowtideDatabaseManager : public CDatabaseManager {
 public:
  explicit CMerrowtideDatabaseManager(bool bOpen = false);

  using CDatabaseManager::Open;
  // With both null, the user and password come from the settings.
  [[nodiscard]] bool Open(const char* uid = nullptr, const char* pwd = nullptr);
  // The connect string Open() uses, with the login of the settings: for tools that make their own
  // connection to the data source.
  static std::string SettingsConnectString();

  // Id lookups by name. GetUserId leaves id alone when there is no such user; the others set -1.
  bool GetUserId(int32_t& id, const char* email);
  bool GetListAreaId(int32_t& id, const std::string& name);
  bool GetListFileId(int32_t& id, const std::string& descr);
  bool GetAreaId(int32_t& id, const std::string& descr);
  bool GetEmailAddressFromUserId(std::string& email, int32_t userId);
  bool GetListNameFromListId(std::string& name, int32_t areaId);

  // Lists of values: out is emptied first; true when at least one value was found.
  bool GetListMembers(std::vector<std::string>& out, int32_t areaId);
  bool GetUserEmailAddresses(std::vector<std::string>& out);
  bool GetListNames(std::vector<std::string>& out);
  bool GetListFileNames(std::vector<std::string>& out);

  bool IsSubscribed(const std::string& email, const std::string& list);
  bool AddSubscriber(const char* email, const char* list);
  bool RemoveSubscriber(const char* email, const char* list);
  bool IncrementSubscriberTotal(const char* email, const char* list);
  bool AnySubscribers(const char* list);
  // The property name is matched exactly as passed.
  bool SetUserProperty(int32_t userId, const char* name, const char* value);
  bool AddList(const char* name);
  bool AddUser(const char* email);
  // A request file named descr whose text is the message messageId of area 1.
  bool AddListFile(int32_t messageId, const char* descr);
  bool AddArea(const char* descr);

  // Message ids of an area in ascending order. GetMessageIDs: at most max ids from fromId on
  // (fromId included); true when the area has any such message, even when max is below 1.
  bool GetMessageIDs(std::vector<int32_t>& ids, int32_t areaId, int32_t fromId, int max);
  // Every message of the area dated before the day of before (local midnight).
  bool GetMessageIDsBeforeDate(std::vector<int32_t>& ids, const CTime& before, int32_t areaId);
  // The newest count ids of the area, in ascending order.
  bool GetLastMessageIDs(std::vector<int32_t>& ids, int32_t areaId, int count);

  // Schema: each creates one table (with its keys and indexes) in the dialect of the type; false
  // for a type without a dialect.
  bool CreateListNamesTable();
  bool CreateMessagesTable();
  bool CreateSubscribersTable();
  bool CreateListFileTable();
  bool CreateAreasTable();
  bool CreateUserPropertiesTable();
  bool CreateUsersTable();
  bool CreateAliasTable();
  // All eight tables and the area "Request Files" (id 1 in an empty database).
  bool CreateAllTables();
  bool DropAllTables();
  bool ReIndexUsersTable();
  bool ReIndexListNamesTable();
  bool ReIndexAreasTable();
  bool ReIndexMessagesTable();
  bool ReIndexSubscribersTable();
  bool ReIndexListFileTable();
  bool ReIndexUserPropertiesTable();
  bool ReIndexAliasTable();

 private:
  bool TextColumn(std::vector<std::string>& out, const std::string& sql, const char* column,
                  const merrowtide::odbc::Params& params = {});
  bool IdColumn(std::vector<int32_t>& out, const std::string& sql, const merrowtide::odbc::Params& params);
  bool LookupId(int32_t& id, const std::string& sql, const char* column, const std::string& value);
  bool Create(int table);
  bool ReIndex(int table);
};
