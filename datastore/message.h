// CMessageRecord: a whole RFC 822 message, both as a row of the table messages and as the
// system's parsed form of mail: the header fields in message order (each one unfolded line
// "Name: value") and the body, with access by field name, folding of long fields when written
// back, and the message's date. The text forms (parsing, folding, dates, addresses) are those of
// the mail format library, mailformat.
//
// Texts are 8-bit byte strings: a NUL byte is kept like any other by the parser (given the text
// with its length), the field access and the body, and written back by GetMessage.
//
// Stored form (MSG_DATA): the header as GetHeader writes it, an empty line, then the body; every
// line end is LF (a bare CR inside a line is no line end and is kept). A stored message is at most 0x200000 characters and holds no NUL byte (neither
// database driver passes one whole); Add and Update refuse other messages (false and a log line,
// nothing written).
//
// Message ids are unique over all areas: the next id is the highest stored id plus 1, taken
// inside the insert's transaction (SQLite's write lock, a table lock on PostgreSQL), so two
// processes never take the same id.
//
// Text taken from a message is data: AddLine without arguments appends its text as it is, and no
// field value is ever used as a format. Values given to SetField have their line ends replaced
// by blanks, so a value cannot add header lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/dbtime.h"
#include "mailformat/header.h"
#include "datastore/record.h"

// Largest stored message, in characters.
constexpr size_t kMaxStoredMessage = 0x200000;

class CMessageRecord : public CDatabaseRecordBase {
 public:
  class CFieldProxy {
   public:
    CFieldProxy(CMessageRecord& owner, const char* name) : m_owner(owner), m_name(name ? name : "") {}
    CFieldProxy(const CFieldProxy&) = default;
    ~CFieldProxy() = default;
    // Appends a field of this name.
    CFieldProxy& operator=(const char* value) {
      m_owner.SetField(m_name.c_str(), value);
      return *this;
    }
    // The whole value, NUL bytes included.
    CFieldProxy& operator=(const std::string& value) {
      m_owner.SetField(std::string_view(m_name), std::string_view(value));
      return *this;
    }
    // The last field of this name.
    operator std::string() const { return m_owner.GetField(m_name.c_str()); }

   private:
    CMessageRecord& m_owner;
    std::string m_name;
  };

  explicit CMessageRecord(CDatabaseManager* db = nullptr, const char* data = nullptr);
  // Parses the whole text: a NUL byte is an ordinary byte of it (data above ends at the first).
  CMessageRecord(CDatabaseManager* db, std::string_view data);
  CMessageRecord(const CMessageRecord& other);
  CMessageRecord& operator=(const CMessageRecord& other);
  ~CMessageRecord() override = default;

  std::string GetDefaultSQL() override { return "messages"; }
  int GetFields() override { return 7; }
  void DoFieldExchange(CFieldExchange* fx) override;

  bool GetByPrimaryKey(const CMessageRecord& key, bool keepOpen, bool mustHaveRows);
  bool Get(int32_t areaId, int32_t messageId);
  // Sets the message id to the highest stored id plus 1 (1 in an empty table).
  void GetNewID();
  // Stores the message as a new row of its area; the new id is written into the object (0 when
  // the add fails).
  bool Add();
  // Rewrites the row with the object's area and message id.
  bool Update();

  void SetField(const char* name, const char* value);
  void SetField(std::string_view name, std::string_view value);
  std::string GetField(const char* name) const;
  bool DeleteField(const char* name);
  CFieldProxy operator[](const char* name) { return CFieldProxy(*this, name); }
  void Empty();

  // Number of LF characters in the body.
  int TotalLines() const;
  // Line n of the body (from 1) with its LF; the last line without one; "" when there is none.
  std::string GetLine(int n) const;

  // Appends a line to the body. With arguments, format is a printf format; without, the text is
  // appended as it is (so text from mail, "100% off", is never read as a format). A format longer
  // than 1024 characters is appended unformatted.
  template <typename... Args>
  void AddLine(const char* format, Args... args) {
    if constexpr (sizeof...(Args) == 0)
      AppendLine(format);
    else
      AddFormattedLine(format, args...);
  }
  // The same with the format taken from the calling program's string table.
  template <typename... Args>
  void AddLine(unsigned stringId, Args... args) {
    std::string format = LoadProgramString(stringId);
    AddLine(format.c_str(), args...);
  }

  std::string GetHeader() const;
  std::string GetMessage() const;
  // The date of the last Date field as a moment; the current time when it cannot be read or lies
  // outside the years 1970 to 2037 (UTC), which the stored form cannot hold.
  CTime GetDate() const;

  // The program's string table, used by AddLine(stringId, ...).
  using StringLoader = std::string (*)(unsigned stringId);
  static void SetStringLoader(StringLoader loader);

  // Row columns and parsed form.
  int32_t m_MessageId = 0;
  int32_t m_AreaId = 0;
  // The message itself: its fields (each one unfolded line "Name: value") and body.
  merrowtide::mail::MailMessage m_Message;
  std::string m_Data;
  std::string m_From;
  std::string m_To;
  std::string m_Subject;
  CTime m_Time;

 protected:
  void ParseData(const char* data);
  void ParseData(std::string_view data);

 private:
  void AppendLine(const char* text);
  void AddFormattedLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  static std::string LoadProgramString(unsigned stringId);
  // Fills the derived columns and the stored text of a row about to be written; false (logged)
  // when the stored text would be too long.
  bool PrepareStoredText(bool deriveColumns);
};

// The bare address of a header value ("Name <a@b>" -> "a@b"); "" for a text of 260 characters or
// more. Leading blanks are kept.
std::string ExtractEmailAddress(const char* text);
// The current UTC time as an RFC 822 date, "Mon, 05 Jan 1998 10:20:30 GMT" (English names
// whatever the locale).
std::string GetCurrentDateString();
// CR LF and lone CR become LF; a CR at the very end is dropped.
void NormalizeLineEnds(std::string& text);
