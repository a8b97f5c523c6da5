// Records of the tables subscrib, users and userprop.
//
//   CSubscriberRecord    one user's membership of one list, with the member's settings
//   CUserRecord          one mail address known to the system, with named properties (the mail
//                        password is the property "password")
//   CUserPropertyRecord  one property row (internal to the data store)
//
// Addresses are matched ignoring ASCII case. A user and its properties are written in one
// transaction on SQLite and PostgreSQL, and a property that cannot be written makes Add or Update
// return false. Failures return false; database errors are logged through the manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "datastore/dbtime.h"
#include "datastore/record.h"

class CSubscriberRecord : public CDatabaseRecord<CSubscriberRecord> {
 public:
  explicit CSubscriberRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CSubscriberRecord(const CSubscriberRecord& other) = default;
  CSubscriberRecord& operator=(const CSubscriberRecord& other) = default;
  ~CSubscriberRecord() override = default;

  std::string GetDefaultSQL() override { return "subscrib"; }
  int GetFields() override { return 11; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t* GetIdField() { return nullptr; }
  void GetNewId() {}
  bool FieldsMatch(const CSubscriberRecord& other) const;
  bool GetByPrimaryKey(const CSubscriberRecord& key, bool keepOpen, bool mustHaveRows);
  bool Get(int32_t userId, int32_t areaId);
  // The membership of the user with this address in the list of this name.
  bool Get(const char* email, const char* list);
  // Inserts the membership (area id, user id); false when it exists.
  bool Add() { return CDatabaseRecord::Add(); }
  // Adds the membership of this address (the caller has set the area id and the settings),
  // creating the user when the address has none.
  bool Add(const char* email);

  int32_t m_AreaId = 0;
  int32_t m_UserId = 0;
  bool m_Banned = false;
  CTime m_SubDate;
  int32_t m_TotPost = 0;
  bool m_NoPost = false;
  bool m_NoMail = false;
  bool m_Conceal = false;
  bool m_Repro = false;
  bool m_Digest = false;
  bool m_Ack = false;
};

class CUserRecord : public CDatabaseRecord<CUserRecord> {
 public:
  class CFieldProxy {
   public:
    CFieldProxy(CUserRecord& owner, const char* name) : m_owner(owner), m_name(name ? name : "") {}
    CFieldProxy(const CFieldProxy&) = default;
    ~CFieldProxy() = default;
    CFieldProxy& operator=(const char* value) {
      m_owner.SetField(m_name, value != nullptr ? value : "");
      return *this;
    }
    CFieldProxy& operator=(const std::string& value) { return *this = value.c_str(); }
    CFieldProxy& operator=(const CFieldProxy& other) { return *this = std::string(other).c_str(); }
    operator std::string() const { return m_owner.GetField(m_name); }

   private:
    CUserRecord& m_owner;
    std::string m_name;
  };

  explicit CUserRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CUserRecord(const CUserRecord& other) = default;
  CUserRecord& operator=(const CUserRecord& other) = default;
  ~CUserRecord() override = default;

  std::string GetDefaultSQL() override { return "users"; }
  int GetFields() override { return 2; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t* GetIdField() { return &m_UserId; }
  // By id; loads the properties.
  bool GetByPrimaryKey(const CUserRecord& key, bool keepOpen, bool mustHaveRows);
  // By address ignoring case; does not load the properties.
  bool GetBySecondaryKey(const CUserRecord& key, bool keepOpen, bool mustHaveRows);
  bool FieldsMatch(const CUserRecord& other) const;
  void GetNewId();
  bool Get(int32_t userId);
  bool Get(const char* email);
  // The user with this address (ignoring case), or with this id, and its properties, one query
  // each: *found tells whether there is one. False when a query failed, the properties' included
  // (Get treats a failed read of the properties as none).
  bool Find(const std::string& email, bool* found);
  bool Find(int32_t userId, bool* found);
  // Inserts the user and its properties; false when the address exists in any case. The new id
  // is written into the object.
  bool Add();
  // Rewrites the user and its properties; false when the address was changed to another user's.
  bool Update();
  // Removes the user, its memberships, aliases and properties.
  bool Delete();

  // Property names are kept trimmed and lower-cased, values trimmed (in memory only).
  void SetField(const std::string& name, const std::string& value);
  std::string GetField(const std::string& name) const;
  CFieldProxy operator[](const char* name) { return CFieldProxy(*this, name); }

  // The id of the user with this address (ignoring case); id is left alone when there is none.
  static bool FindUserId(CDatabaseManager* db, const char* email, int32_t& id);

  std::map<std::string, std::string> m_Properties;
  std::string m_EmailAddr;
  int32_t m_UserId = 0;

 private:
  // The current row's properties; false only when the query failed.
  bool LoadProperties();
  // Find's second half: the first query has run with its cursor kept.
  bool FoundWithProperties(bool* found);
  bool SaveProperties();
};

class CUserPropertyRecord : public CDatabaseRecordBase {
 public:
  explicit CUserPropertyRecord(CDatabaseManager* db = nullptr) : CDatabaseRecordBase(db) {}

  std::string GetDefaultSQL() override { return "userprop"; }
  int GetFields() override { return 3; }
  void DoFieldExchange(CFieldExchange* fx) override;

  // The row with the key's user id and exactly the key's property name.
  bool GetByPrimaryKey(const CUserPropertyRecord& key, bool keepOpen, bool mustHaveRows);
  bool Get(int32_t userId, const char* name);
  // Sets the property (userId, name) to value: edits the row, or inserts it when there is none.
  static bool Store(CDatabaseManager* db, int32_t userId, const std::string& name, const std::string& value);

  int32_t m_UserId = 0;
  std::string m_PropName;
  std::string m_Value;
};
