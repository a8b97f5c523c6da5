/*
 * Carries out the commands of one list's Subscribers page and keeps the sorted addresses in rows_
 * in step with the database. Fill loads the rows; Add, Edit and Delete turn an address into a user
 * id, then work on the membership record for that id and listId_. Selected indexes refer to rows_
 * as it stands when the command starts, so the caller must refresh its view after a command that
 * returns true. Import and Export hand the file work to helpers and report the outcome through the
 * prompter once the status window is gone.
 */
#include "admin/subscribers_controller.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

#include "admin/row_helpers.h"
#include "admin/strings.h"
#include "datastore/field_check.h"
#include "datastore/merrowtidedb.h"

namespace merrowtide::admin {

namespace {

// The status window over the prompter's progress window. The person's Cancel is seen only when
// events run, so the window is refreshed every few milliseconds, not on every line: a large import
// then spends its time in the database, not in repainting.
class PromptedStatus : public TransferProgress {
 public:
  // The total of 100 makes the values from SetPercent usable as progress positions unchanged.
  PromptedStatus(Prompter& prompter, bool import) : prompter_(prompter), import_(import) {
    prompter_.BeginProgress(import ? "Import Status" : "Export Status", 100);
  }
  // Import and Export hold the status object in an inner block, so this closes the window before
  // they show their messages.
  ~PromptedStatus() override { prompter_.EndProgress(); }

  // The setters just store their values; the window receives them with the next Pump that gets
  // past the time check.
  void SetPercent(int percent) override { percent_ = percent; }
  void SetCounts(int imported, int rejected) override {
    imported_ = imported;
    rejected_ = rejected;
  }
  bool Pump() override {
    auto now = std::chrono::steady_clock::now();
    // Within 16 ms of the last refresh the stored answer is returned: a call 5 ms later does
    // nothing, one 20 ms later repaints. started_ lets the first call through, when last_ holds no
    // real time yet.
    if (started_ && now - last_ < std::chrono::milliseconds(16)) return cancelled_;
    started_ = true;
    last_ = now;
    std::string text;
    if (import_)
      text = "Users imported: " + std::to_string(imported_) + "\nUsers rejected: " + std::to_string(rejected_);
    // The flag is set here and not cleared again, so a Cancel seen once is also reported by the
    // calls that skip the refresh.
    if (!prompter_.Progress(static_cast<uint64_t>(percent_), text)) cancelled_ = true;
    return cancelled_;
  }

 private:
  Prompter& prompter_;
  bool import_;
  bool started_ = false;
  bool cancelled_ = false;
  int percent_ = 0;
  int imported_ = 0;
  int rejected_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

// The marker is searched before value goes in, and one replacement is made, so a "%s" inside value
// stays as it is. A text without the marker comes back unchanged.
std::string WithValue(const char* text, const std::string& value) {
  std::string out = text;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string ImportResultText(int imported, int rejected) {
  return std::to_string(imported) + " users imported, " + std::to_string(rejected) + " users rejected.";
}

// Builds the text from fixed tables because strftime would take the names from the current locale.
// The day has two digits: tm_mday 5 gives '0' + 0 and '0' + 5, "05". tm_year counts from 1900, so
// 100 is shown as 2000.
std::string FormatSubscribedDate(const CTime& time) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  struct tm t = time.GetLocalTm();
  char day[3] = {static_cast<char>('0' + t.tm_mday / 10), static_cast<char>('0' + t.tm_mday % 10), 0};
  return std::string(kDays[t.tm_wday % 7]) + ", " + kMonths[t.tm_mon % 12] + " " + day + ", " +
         std::to_string(t.tm_year + 1900);
}

// The single results are dropped because the exchange remembers a failure, and Failed() is asked
// once at the end. An existing subscriber's address is not checked, since the dialog does not let
// it be edited. posts is left untouched on failure.
bool CheckSubscriberDialog(Exchange& exchange, bool isNew, const std::string& address,
                           const std::string& listName, const std::string& postsText, int32_t* posts) {
  if (isNew) {
    (void)exchange.EmailAddress(kSubscriberAddressField, address);
    (void)exchange.TextLength(kSubscriberAddressField, address, 1, fieldcheck::kMaxDatabaseText);
  }
  (void)exchange.NoSpaces(kSubscriberListField, listName);
  (void)exchange.TextLength(kSubscriberListField, listName, 1, fieldcheck::kMaxDatabaseText);
  // The upper limit INT32_MAX passed below is what lets this unsigned number be cast to int32_t
  // without changing its value.
  uint32_t number = 0;
  (void)exchange.Number(kSubscriberPostsField, postsText, 0, INT32_MAX, &number);
  if (exchange.Failed()) return false;
  *posts = static_cast<int32_t>(number);
  return true;
}

// Reads nothing from the database; Rows() is empty until Fill or a successful Add or Import.
SubscribersController::SubscribersController(AdminContext& context, int32_t listId, std::string listName)
    : context_(context), listId_(listId), listName_(std::move(listName)) {}

std::unique_ptr<TransferProgress> SubscribersController::MakeStatus(bool import) {
  if (makeStatus) return makeStatus(import);
  return std::make_unique<PromptedStatus>(context_.prompter, import);
}

// Clears first, so a query that delivers nothing leaves an empty page and not the old rows. The
// sort gives the order Rows() promises, whatever order the query used.
void SubscribersController::Fill() {
  BusyScope busy(context_.prompter);
  rows_.clear();
  (void)context_.db.GetListMembers(rows_, listId_);  // false also for a list without members
  SortNoCase(&rows_);
}

void SubscribersController::InsertRow(const std::string& address) {
  InsertNoCase(&rows_, address);
}

// Returns true when the membership is stored and its row inserted; Cancel or a failed write
// returns false and leaves the rows alone.
bool SubscribersController::Add() {
  // Taken once, before the dialog opens, so the date shown and the date stored agree however long
  // the dialog stays open.
  CTime now = CTime::GetCurrentTime();
  SubscriberValues values;
  values.listName = listName_;
  values.dateText = FormatSubscribedDate(now);
  if (!runDialog || !runDialog(values, true)) return false;

  CMerrowtideDatabaseManager& db = context_.db;
  int32_t userId = 0;
  // A known address reuses its user record, so a person on several lists stays one user; otherwise
  // the user must be stored first to get the id the membership needs.
  if (!CUserRecord::FindUserId(&db, values.address.c_str(), userId)) {
    CUserRecord user(&db);
    user.m_EmailAddr = values.address;
    if (!user.Add()) {
      context_.prompter.Error(kErrorAddingUser, kCaptionError);
      return false;
    }
    userId = user.m_UserId;
    // Called before the membership is written, because the user exists from here on even if that
    // write fails.
    if (userAdded) userAdded(values.address);
  }
  CSubscriberRecord record(&db);
  record.m_AreaId = listId_;
  record.m_UserId = userId;
  record.m_SubDate = now;
  record.m_TotPost = values.totalPosts;
  record.m_Banned = values.banned;
  record.m_NoPost = values.noPost;
  record.m_Conceal = values.conceal;
  record.m_Repro = values.repro;
  record.m_NoMail = values.noMail;
  record.m_Digest = values.digest;
  record.m_Ack = values.ack;
  if (!record.Add()) {
    context_.prompter.Error(kErrorAddingListUser, kCaptionError);
    return false;
  }
  InsertRow(values.address);
  return true;
}

// Opens one dialog per selected row, in turn; Cancel skips that row and goes on to the next. The
// result is always false because the address, the one thing a row shows, cannot change here.
bool SubscribersController::Edit(const std::vector<int>& selected) {
  CMerrowtideDatabaseManager& db = context_.db;
  for (int row : SortedRows(selected, rows_.size())) {
    const std::string address = rows_[static_cast<size_t>(row)];
    int32_t userId = 0;
    CSubscriberRecord record(&db);
    // The record is read afresh for the dialog; a row whose user or membership is not found is
    // passed over.
    if (!CUserRecord::FindUserId(&db, address.c_str(), userId) || !record.Get(userId, listId_)) continue;
    SubscriberValues values;
    values.address = address;
    values.listName = listName_;
    values.dateText = FormatSubscribedDate(record.m_SubDate);
    values.totalPosts = record.m_TotPost;
    values.banned = record.m_Banned;
    values.noPost = record.m_NoPost;
    values.conceal = record.m_Conceal;
    values.repro = record.m_Repro;
    values.noMail = record.m_NoMail;
    values.digest = record.m_Digest;
    values.ack = record.m_Ack;
    if (!runDialog || !runDialog(values, false)) continue;
    // Just the fields the dialog edits are copied back; the ids and the subscription date stay as
    // read.
    record.m_TotPost = values.totalPosts;
    record.m_Banned = values.banned;
    record.m_NoPost = values.noPost;
    record.m_Conceal = values.conceal;
    record.m_Repro = values.repro;
    record.m_NoMail = values.noMail;
    record.m_Digest = values.digest;
    record.m_Ack = values.ack;
    // Taken after the dialog has closed, so the lock is not held while the person types, and
    // released at the end of each pass.
    CLockGuard guard(CDatabaseManager::DatabaseLock());
    if (!guard.IsLocked() || !record.Update()) context_.prompter.Error(kErrorUpdatingListUser, kCaptionError);
  }
  return false;
}

bool SubscribersController::Delete(const std::vector<int>& selected) {
  std::vector<int> rows = SortedRows(selected, rows_.size());
  if (rows.empty()) return false;
  std::string question = rows.size() == 1 ? WithValue(kAskDeleteOne, rows_[static_cast<size_t>(rows[0])])
                                          : std::string(kAskDeleteMany);
  if (!context_.prompter.Ask(question, kCaptionWarning)) return false;
  BusyScope busy(context_.prompter);
  CMerrowtideDatabaseManager& db = context_.db;
  bool changed = false;
  // Goes from the highest row down, because erasing a row shifts those after it. With rows 2 and
  // 5, erasing 5 first leaves 2 valid; the other way round, index 5 would then name the old row 6.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const size_t row = static_cast<size_t>(*it);
    const std::string address = rows_[row];
    int32_t userId = 0;
    // An address without a user has no membership to delete, so its row just leaves the view.
    if (CUserRecord::FindUserId(&db, address.c_str(), userId)) {
      CLockGuard guard(CDatabaseManager::DatabaseLock());
      CSubscriberRecord record(&db);
      // A membership that is gone already only leaves the view; one that stays is kept in view
      // and reported, so the person never believes a member removed who is still mailed.
      if (record.Get(userId, listId_) && (!guard.IsLocked() || !record.Delete())) {
        context_.prompter.Error(WithValue(kErrorDeletingListUser, address), kCaptionError);
        continue;
      }
    }
    rows_.erase(rows_.begin() + static_cast<long>(row));
    changed = true;
  }
  return changed;
}

bool SubscribersController::Import() {
  std::optional<std::string> path = context_.prompter.OpenFile("Select File To Import", kImportFilter);
  if (!path) return false;
  LineReader reader(kMaxImportLine);
  if (!reader.Open(*path)) {
    context_.prompter.Error(kErrorOpeningInput, kCaptionError);
    return false;
  }
  ImportResult result;
  {
    // The block ends the status window's life before the rows are refilled and the messages
    // appear; result is declared outside to outlive it.
    std::unique_ptr<TransferProgress> status = MakeStatus(true);
    result = ImportSubscribers(&context_.db, listId_, &reader, status.get());
  }
  // Runs whatever the result says, so members stored before a read error or a Cancel show up too.
  Fill();
  if (result.readError) context_.prompter.Error(kErrorReadingInput, kCaptionError);
  if (result.tooLong > 0)
    context_.prompter.Error(std::to_string(result.tooLong) + " lines were longer than " +
                                std::to_string(kMaxImportLine) + " characters and were rejected unread.",
                            kCaptionError);
  if (result.eightBit > 0)
    context_.prompter.Error(std::to_string(result.eightBit) +
                                " lines held 8-bit characters and were rejected: mail to such an address "
                                "cannot be delivered.",
                            kCaptionError);
  if (result.failed > 0)
    context_.prompter.Error(std::to_string(result.failed) + " addresses could not be subscribed.", kCaptionError);
  context_.prompter.Inform(ImportResultText(result.imported, result.rejected), kCaptionImportResults);
  context_.usersChanged = true;
  return true;
}

void SubscribersController::Export() {
  std::optional<std::string> path =
      context_.prompter.SaveFile("Select File To Export", kImportFilter, std::string());
  if (!path) return;
  // The dialog's default extension.
  std::string name = path->substr(path->find_last_of('/') + 1);
  // The dot is looked for after the last slash, so a dot in a folder name does not count:
  // "/a.b/members" becomes "/a.b/members.txt", while "/a.b/members.csv" stays.
  if (name.find('.') == std::string::npos) *path += ".txt";
  int written = 0;
  ExportOutcome outcome;
  {
    std::unique_ptr<TransferProgress> status = MakeStatus(false);
    outcome = ExportSubscribers(&context_.db, listId_, *path, status.get(), &written);
  }
  if (outcome == ExportOutcome::QueryFailed) context_.prompter.Error(kErrorReadingMembers, kCaptionError);
  if (outcome == ExportOutcome::CreateFailed || outcome == ExportOutcome::WriteFailed)
    context_.prompter.Error(kErrorCreatingOutput, kCaptionError);
}

}  // namespace merrowtide::admin
