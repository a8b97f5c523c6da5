/*
 * Keeps a sorted list of user addresses in step with the database and carries out add, edit and
 * delete on it. Add and Edit hand a set of values to the runSheet hook, store the user record
 * first and then the aliases under that user's id; if the user cannot be stored, its row and
 * aliases are left alone. The checks are free functions for the dialogs to call before they
 * accept, and the controller does not repeat them. Row numbers given to Edit and Delete refer to
 * the list as it stands at the call.
 */
#include "admin/users_controller.h"

#include <algorithm>

#include "admin/row_helpers.h"
#include "datastore/field_check.h"
#include "datastore/merrowtidedb.h"
#include "platform/base/ascii.h"

namespace merrowtide::admin {

namespace {

using base::AsciiLower;

// Fills in the first %s only; a text without one comes back unchanged, and a %s inside value is
// not expanded again.
std::string Replace(const char* text, const std::string& value) {
  std::string out = text;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The address of the user an alias belongs to ("" when that user is gone).
std::string AliasOwner(CMerrowtideDatabaseManager& db, const CAliasRecord& alias) {
  std::string email;
  (void)db.GetEmailAddressFromUserId(email, alias.m_UserId);
  return email;
}

}  // namespace

std::string UsersString(unsigned id) {
  switch (id) {
    case kIdAskDeleteUsers: return "Are you sure you want to delete the selected users?";
    case kIdAskDeleteUser: return "Are you sure you want to delete user %s?";
    case kIdEditUserFailed: return "Failed to edit user.";
    case kIdAddUserFailed: return "Failed to add user. Make sure the user email address is unique.";
    default: return std::string();
  }
}

bool CheckUserGeneral(CMerrowtideDatabaseManager& db, Exchange& exchange, const std::string& address,
                      const std::string& keptAddress, const std::string& password) {
  // The comparison is exact, so a change of case alone also goes through the lookups. A clash
  // returns at once, before the checks of form and length.
  if (address != keptAddress) {
    CUserRecord user(&db);
    if (user.Get(address.c_str())) return exchange.Fail(kUserAddressField, kUserNameExists, kCaptionError);
    CAliasRecord alias(&db);
    if (alias.Get(address.c_str()))
      return exchange.Fail(kUserAddressField, Replace(kNameInUseAsAlias, AliasOwner(db, alias)), kCaptionError);
  }
  (void)exchange.EmailAddress(kUserAddressField, address);
  (void)exchange.TextLength(kUserAddressField, address, 1, fieldcheck::kMaxDatabaseText);
  (void)exchange.NoSpaces(kUserPasswordField, password);
  (void)exchange.TextLength(kUserPasswordField, password, 0, fieldcheck::kMaxDatabaseText);
  // The single results above are dropped because the exchange remembers a failure; this one test
  // covers all four.
  return !exchange.Failed();
}

std::optional<std::string> CheckAliasDialog(CMerrowtideDatabaseManager& db, Exchange& exchange,
                                            const std::string& text, const std::string& startText,
                                            const std::vector<std::string>& pageAliases, int32_t ownerId) {
  // Lowered first, because the comparisons with the start text and the page's list are exact.
  std::string alias = AsciiLower(text);
  if (alias != startText) {
    if (std::find(pageAliases.begin(), pageAliases.end(), alias) != pageAliases.end()) {
      (void)exchange.Fail(kAliasField, kAliasNameExists, kCaptionError);
      return std::nullopt;
    }
    CUserRecord user(&db);
    if (user.Get(alias.c_str())) {
      (void)exchange.Fail(kAliasField, kUserExistsWithName, kCaptionError);
      return std::nullopt;
    }
    CAliasRecord existing(&db);
    // An alias already stored for ownerId is no clash; with the default of -1 no owner is exempt.
    if (existing.Get(alias.c_str()) && existing.m_UserId != ownerId) {
      (void)exchange.Fail(kAliasField, Replace(kAliasExistsForUser, AliasOwner(db, existing)), kCaptionError);
      return std::nullopt;
    }
  }
  (void)exchange.EmailAddress(kAliasField, alias);
  (void)exchange.TextLength(kAliasField, alias, 1, fieldcheck::kMaxDatabaseText);
  if (exchange.Failed()) return std::nullopt;
  return alias;
}

void AddAlias(std::vector<std::string>* aliases, const std::string& name) { aliases->push_back(name); }

// Changes the first exact match in place, so the order of the list is kept; an unknown name is
// ignored.
void ReplaceAlias(std::vector<std::string>* aliases, const std::string& oldName, const std::string& newName) {
  auto it = std::find(aliases->begin(), aliases->end(), oldName);
  if (it != aliases->end()) *it = newName;
}

void RemoveAlias(std::vector<std::string>* aliases, const std::string& name) {
  auto it = std::find(aliases->begin(), aliases->end(), name);
  if (it != aliases->end()) aliases->erase(it);
}

// ---- the page --------------------------------------------------------------------------------

void UsersController::Fill() {
  BusyScope busy(context_.prompter);
  std::vector<std::string> addresses;
  (void)context_.db.GetUserEmailAddresses(addresses);  // false also when there is no user
  rows_.clear();
  rows_.reserve(addresses.size());
  // The stored column is padded with spaces and tabs.
  for (const std::string& a : addresses) rows_.push_back(base::TrimTrailingBlanks(a, " \t"));
  // InsertRow later adds single addresses to this sorted list without sorting it again.
  SortNoCase(&rows_);
  // Set even when there are no users, so an empty page is not read again at each activation.
  filled_ = true;
}

bool UsersController::OnActivate() {
  if (filled_ && !context_.usersChanged) return false;
  context_.usersChanged = false;
  Fill();
  return true;
}

void UsersController::AddRow(const std::string& address) {
  // Before the first fill there is nothing to keep in step: Fill will read the user from the
  // database.
  if (filled_) InsertRow(address);
}

void UsersController::InsertRow(const std::string& address) {
  InsertNoCase(&rows_, address);
}

bool UsersController::ReadAliases(int32_t userId, std::vector<std::string>* names) {
  // Cleared first, so a query that fails leaves an empty list and not old names.
  names->clear();
  CAliasRecord rows(&context_.db);
  if (!rows.Open("select * from alias where user_id = ?", {odbc::Value::Long(userId)}, true, false))
    return false;
  for (; !rows.IsEOF(); rows.MoveNext()) names->push_back(rows.m_AliasName);
  return true;
}

void UsersController::StoreAliases(int32_t userId, const std::vector<std::string>& names) {
  CMerrowtideDatabaseManager& db = context_.db;
  for (const std::string& name : names) {
    // Taken anew for each name and held over both the lookup and the add, so no other holder of
    // this lock can take the name in between.
    CLockGuard guard(CDatabaseManager::DatabaseLock());
    CAliasRecord alias(&db);
    if (alias.Get(name.c_str())) continue;  // another user's, or this one's already
    alias.m_AliasName = name;
    alias.m_UserId = userId;
    if (!guard.IsLocked() || !alias.Add()) context_.prompter.Error(Replace(kStoreAliasFailed, name), kCaptionError);
  }
}

bool UsersController::Add() {
  UserValues values;
  // A missing hook counts as Cancel.
  if (!runSheet || !runSheet(values)) return false;
  CUserRecord user(&context_.db);
  user.m_EmailAddr = values.address;
  // Set only when given, so a user added without a password gets no password property.
  if (!values.password.empty()) user["password"] = values.password;
  if (!user.Add()) {
    context_.prompter.Error(UsersString(kIdAddUserFailed));
    return false;
  }
  InsertRow(values.address);
  // The aliases need the user's id, which is read from the record only after Add has succeeded.
  StoreAliases(user.m_UserId, values.aliases);
  return true;
}

bool UsersController::Edit(const std::vector<int>& selected) {
  CMerrowtideDatabaseManager& db = context_.db;
  bool changed = false;
  // Addresses first: a changed address moves its row in the sorted view.
  std::vector<std::string> addresses;
  for (int row : SortedRows(selected, rows_.size())) addresses.push_back(rows_[static_cast<size_t>(row)]);
  for (const std::string& address : addresses) {
    CUserRecord user(&db);
    // A user that is no longer in the database is skipped, and the row stays as it is.
    if (!user.Get(address.c_str())) continue;
    UserValues values;
    values.address = user.m_EmailAddr;
    values.password = user.GetField("password");
    (void)ReadAliases(user.m_UserId, &values.aliases);
    const std::vector<std::string> stored = values.aliases;  // the sheet edits values.aliases
    // Cancel skips this user only; the sheet still opens for the next one selected.
    if (!runSheet || !runSheet(values)) continue;

    user.m_EmailAddr = values.address;
    user["password"] = values.password;
    // On failure neither the row nor the aliases are touched, and the loop goes on with the next
    // user.
    if (!user.Update()) {
      context_.prompter.Error(UsersString(kIdEditUserFailed));
      continue;
    }
    if (values.address != address) {
      auto it = std::find(rows_.begin(), rows_.end(), address);
      // Removed and inserted again, not overwritten, so that the list stays sorted.
      if (it != rows_.end()) rows_.erase(it);
      InsertRow(values.address);
      // Only a changed address counts, since the rows show nothing else.
      changed = true;
    }
    // Aliases: exact matches stay, the others go, the new ones are added.
    std::vector<std::string> wanted = values.aliases;
    // Example: with keep and drop stored and keep and new wanted, keep is struck from wanted, drop
    // is deleted, and only new is left to store.
    for (const std::string& name : stored) {
      auto it = std::find(wanted.begin(), wanted.end(), name);
      if (it != wanted.end()) {
        wanted.erase(it);
        continue;
      }
      CLockGuard guard(CDatabaseManager::DatabaseLock());
      CAliasRecord alias(&db);
      alias.m_AliasName = name;
      if (!guard.IsLocked() || !alias.Delete()) context_.prompter.Error(Replace(kRemoveAliasFailed, name), kCaptionError);
    }
    // After the deletions, so that a name that differs from a removed one only in case is free
    // again.
    StoreAliases(user.m_UserId, wanted);
  }
  return changed;
}

bool UsersController::Delete(const std::vector<int>& selected) {
  std::vector<int> rows = SortedRows(selected, rows_.size());
  if (rows.empty()) return false;
  std::string question = rows.size() == 1
                             ? Replace(UsersString(kIdAskDeleteUser).c_str(), rows_[static_cast<size_t>(rows[0])])
                             : UsersString(kIdAskDeleteUsers);
  if (!context_.prompter.Ask(question, kCaptionWarning)) return false;
  BusyScope busy(context_.prompter);
  bool changed = false;
  // From the last row up, so an erase does not shift the rows still to come: for 0 and 2, row 2
  // goes first and 0 keeps its number.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const size_t row = static_cast<size_t>(*it);
    const std::string address = rows_[row];
    int32_t id = 0;
    // When the address is no longer found, there is nothing to delete and only the row is removed.
    if (context_.db.GetUserId(id, address.c_str())) {
      CUserRecord user(&context_.db);
      user.m_UserId = id;
      // A user that stays in the database stays in view, with a message.
      if (!user.Delete()) {
        context_.prompter.Error(Replace(kDeleteUserFailed, address), kCaptionError);
        continue;
      }
    }
    rows_.erase(rows_.begin() + static_cast<long>(row));
    changed = true;
  }
  return changed;
}

}  // namespace merrowtide::admin
