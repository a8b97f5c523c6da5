// The Subscribers page of a list's properties, without widgets: the members of one list with
// add, edit and delete through the Subscriber Properties dialog, and import and export of
// member files. It works on the data store through the program's database manager; every change
// is written at once.
//
// The page's widgets show Rows() and hand the selected row indexes back. The dialog and the
// import/export status window are reached through hooks, so tests script them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "admin/field_exchange.h"
#include "admin/import_export_file.h"

namespace merrowtide::admin {

// Control ids of the Subscriber Properties dialog's fields.
inline constexpr int kSubscriberAddressField = 1009;
inline constexpr int kSubscriberListField = 1010;
inline constexpr int kSubscriberPostsField = 1012;

// What the Subscriber Properties dialog shows and edits.
struct SubscriberValues {
  std::string address;   // typed for a new subscriber, shown for an existing one
  std::string listName;
  std::string dateText;  // "%A, %B %d, %Y"
  int32_t totalPosts = 0;
  bool banned = false;
  bool noPost = false;
  bool conceal = true;
  bool repro = true;
  bool noMail = false;
  bool digest = false;
  bool ack = false;
};

// The subscription date as the dialog shows it, with English names whatever the locale.
std::string FormatSubscribedDate(const CTime& time);

// The dialog's OK: the address (new subscribers only) 1..79 with the address checks, the list
// name without blanks 1..79, total posts a whole number. The first failure is shown and its field
// recorded in the exchange; posts receives the number.
bool CheckSubscriberDialog(Exchange& exchange, bool isNew, const std::string& address,
                           const std::string& listName, const std::string& postsText, int32_t* posts);

class SubscribersController {
 public:
  SubscribersController(AdminContext& context, int32_t listId, std::string listName);

  // Runs the Subscriber Properties dialog on values; true for OK.
  std::function<bool(SubscriberValues& values, bool isNew)> runDialog;
  // Opens the status window of an import (true) or export (false); by default the prompter's
  // progress window.
  std::function<std::unique_ptr<TransferProgress>(bool import)> makeStatus;
  // Told of each user the Add command created, for the Users page.
  std::function<void(const std::string& address)> userAdded;

  int32_t ListId() const { return listId_; }
  const std::string& ListName() const { return listName_; }
  // The member addresses, sorted ascending ignoring case.
  const std::vector<std::string>& Rows() const { return rows_; }

  void Fill();
  // Each returns whether the rows changed.
  bool Add();
  bool Edit(const std::vector<int>& selected);
  bool Delete(const std::vector<int>& selected);
  bool Import();
  void Export();

 private:
  void InsertRow(const std::string& address);
  std::unique_ptr<TransferProgress> MakeStatus(bool import);

  AdminContext& context_;
  int32_t listId_;
  std::string listName_;
  std::vector<std::string> rows_;
};

// Message texts of this page.
inline constexpr char kErrorAddingUser[] = "Error adding new user.";
inline constexpr char kErrorAddingListUser[] = "Error adding list user.";
inline constexpr char kErrorUpdatingListUser[] = "Error updating list user.";
inline constexpr char kErrorDeletingListUser[] = "Error deleting list user %s.";
inline constexpr char kErrorOpeningInput[] = "Error opening input file";
inline constexpr char kErrorReadingInput[] = "Error reading input file";
inline constexpr char kErrorCreatingOutput[] = "Error creating output file";
inline constexpr char kErrorReadingMembers[] = "Error reading the list's subscribers.";
inline constexpr char kAskDeleteOne[] = "Are you sure you want to delete %s?";
inline constexpr char kAskDeleteMany[] = "Are you sure you want to delete the selected subscribers?";
inline constexpr char kImportFilter[] = "Text Files (*.txt);;All Files (*)";

// "%d users imported, %d users rejected."
std::string ImportResultText(int imported, int rejected);
// A text with its one "%s" replaced by value (value is data).
std::string WithValue(const char* text, const std::string& value);

}  // namespace merrowtide::admin
