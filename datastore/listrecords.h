// Records of the tables listname, areas, listfile and alias.
//
//   CListRecord      one mailing list with its settings; adding a list also makes its message area
//                    and its three stored texts (welcome, header, footer)
//   CAreaRecord      a message area; area 1 ("Request Files") holds the request files' texts
//   CListFileRecord  a request file: a named text stored as a message of area 1
//   CAliasRecord     another address that delivers to a user
//
// Names are matched ignoring ASCII case on both sides. On SQLite and PostgreSQL every operation
// that writes more than one row runs in one transaction: a failure leaves nothing half-written.
// Failures return false; database errors are logged through the manager.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/dbtime.h"
#include "datastore/record.h"

class CMessageRecord;

class CListRecord : public CDatabaseRecord<CListRecord> {
 public:
  explicit CListRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CListRecord(const CListRecord& other) = default;
  CListRecord& operator=(const CListRecord& other) = default;
  ~CListRecord() override = default;

  std::string GetDefaultSQL() override { return "LISTNAME"; }
  int GetFields() override { return 29; }
  void DoFieldExchange(CFieldExchange* fx) override;

  bool GetByPrimaryKey(const CListRecord& key, bool keepOpen, bool mustHaveRows);
  bool Get(int32_t areaId);
  bool Get(const char* name);
  // Makes the list's area, its welcome, header and footer texts and its row; the ids are
  // written into the object. False when an area or a list of that name exists.
  bool Add();
  // Rewrites the row; false when the new name belongs to another list (ignoring case).
  bool Update();
  // Removes the row, the memberships, the stored messages and the area of the list. False when
  // a statement fails or the area row was already gone (the rest is still removed).
  bool Delete();

  bool FieldsMatch(const CListRecord& other) const;
  int32_t* GetIdField() { return nullptr; }
  void GetNewId() {}

  int32_t m_AreaId = 0;
  std::string m_Name;
  std::string m_PopName;
  std::string m_Password;
  std::string m_AdminId;
  std::string m_Moderator;
  std::string m_ListType = "U";
  bool m_DigestOk = false;
  bool m_SubsOk = true;
  int32_t m_DThresh = 15;
  std::string m_ErrorsTo;
  bool m_NonPost = false;
  bool m_SubPost = true;
  int32_t m_WelId = 0;
  int32_t m_HeadId = 0;
  int32_t m_FootId = 0;
  int32_t m_Lhmp = 0;
  int32_t m_Dhmp = 0;
  int32_t m_PThresh = 45;
  bool m_ListSubOk = false;
  bool m_SizeLimit = false;
  int32_t m_UpperLimit = 65535;
  std::string m_DigestType = "M";
  int32_t m_DigestVol = 0;
  CTime m_DigestSent;
  bool m_ConfirmSub = false;
  bool m_Probing = false;
  int32_t m_ProbeFreq = 30;
  CTime m_ProbeSent;
};

class CAreaRecord : public CDatabaseRecord<CAreaRecord> {
 public:
  explicit CAreaRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CAreaRecord(const CAreaRecord& other) = default;
  CAreaRecord& operator=(const CAreaRecord& other) = default;
  ~CAreaRecord() override = default;

  std::string GetDefaultSQL() override { return "areas"; }
  int GetFields() override { return 2; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t* GetIdField() { return &m_AreaId; }
  bool GetByPrimaryKey(const CAreaRecord& key, bool keepOpen, bool mustHaveRows);
  bool GetBySecondaryKey(const CAreaRecord& key, bool keepOpen, bool mustHaveRows);
  bool FieldsMatch(const CAreaRecord& other) const;
  void GetNewId();
  bool Get(const char* descr);
  bool Get(int32_t areaId);
  // Stores the description trimmed and upper-cased; false when an area of that name exists.
  bool Add();
  // Removes the area row, then the lists, memberships and messages of the area.
  bool Delete();

  int32_t m_AreaId = 0;
  std::string m_Descr;
};

class CListFileRecord : public CDatabaseRecord<CListFileRecord> {
 public:
  explicit CListFileRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CListFileRecord(const CListFileRecord& other) = default;
  CListFileRecord& operator=(const CListFileRecord& other) = default;
  ~CListFileRecord() override = default;

  std::string GetDefaultSQL() override { return "listfile"; }
  int GetFields() override { return 4; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t* GetIdField() { return &m_FileId; }
  bool GetByPrimaryKey(const CListFileRecord& key, bool keepOpen, bool mustHaveRows);
  bool GetBySecondaryKey(const CListFileRecord& key, bool keepOpen, bool mustHaveRows);
  bool FieldsMatch(const CListFileRecord& other) const;
  void GetNewId();
  bool Get(const char* descr);
  // The file and its text (the stored message of area 1).
  bool Get(const char* descr, CMessageRecord& text);
  bool Get(int32_t fileId);
  // Removes the row and the file's text.
  bool Delete();

  int32_t m_AreaId = 1;
  int32_t m_FileId = 0;
  int32_t m_MessageId = 0;
  std::string m_Descr;
};

class CAliasRecord : public CDatabaseRecord<CAliasRecord> {
 public:
  explicit CAliasRecord(CDatabaseManager* db = nullptr);
  // Copies every column; the copy has no cursor (the base class sees to that).
  CAliasRecord(const CAliasRecord& other) = default;
  CAliasRecord& operator=(const CAliasRecord& other) = default;
  ~CAliasRecord() override = default;

  std::string GetDefaultSQL() override { return "alias"; }
  int GetFields() override { return 2; }
  void DoFieldExchange(CFieldExchange* fx) override;

  int32_t* GetIdField() { return nullptr; }
  void GetNewId() {}
  bool FieldsMatch(const CAliasRecord& other) const;
  // By alias name, ignoring case.
  bool GetByPrimaryKey(const CAliasRecord& key, bool keepOpen, bool mustHaveRows);
  bool Get(const char* alias, bool keepOpen = false);
  // Part of the interface, never used: changes nothing.
  bool Update() { return false; }

  std::string m_AliasName;
  int32_t m_UserId = 0;
};

// The texts a new list starts with (LF line ends).
std::string GetDefaultWelcome();
std::string GetDefaultHeader();
std::string GetDefaultFooter();
