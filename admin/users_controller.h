// The Users page and its User Properties sheet, without widgets: the users of the system with
// add, edit and delete, the General page's checks (address and mail password), and the aliases
// of a user, which are edited in memory on the Alias page and written after the user on OK.
// Everything goes through the program's database manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "admin/field_exchange.h"

namespace merrowtide::admin {

// Control ids of the fields.
inline constexpr int kUserAddressField = 1028;
inline constexpr int kUserPasswordField = 1029;
inline constexpr int kAliasField = 1059;

// Page strings.
inline constexpr unsigned kIdAskDeleteUsers = 118;
inline constexpr unsigned kIdAskDeleteUser = 119;
inline constexpr unsigned kIdEditUserFailed = 121;
inline constexpr unsigned kIdAddUserFailed = 123;
std::string UsersString(unsigned id);

inline constexpr char kUserNameExists[] = "User name already exists.";
inline constexpr char kNameInUseAsAlias[] = "Name in use as alias for user %s.";
inline constexpr char kAliasNameExists[] = "Alias name already exists.";
inline constexpr char kUserExistsWithName[] = "User already exists with this name.";
inline constexpr char kAliasExistsForUser[] = "Alias already exists for user %s.";
inline constexpr char kDeleteUserFailed[] = "Failed to delete user %s.";
inline constexpr char kStoreAliasFailed[] = "Failed to store alias %s.";
inline constexpr char kRemoveAliasFailed[] = "Failed to remove alias %s.";

// What the User Properties sheet edits.
struct UserValues {
  std::string address;
  std::string password;
  std::vector<std::string> aliases;  // in the order they were added
};

// The General page when it is left (and on OK): a changed address must not be another user's
// nor an alias; then the fields' own checks. False keeps the page, with the message shown and
// the field recorded in the exchange.
bool CheckUserGeneral(CMerrowtideDatabaseManager& db, Exchange& exchange, const std::string& address,
                      const std::string& keptAddress, const std::string& password);

// The Edit Alias dialog's OK: the alias in lower case, unless it is refused (the message shown,
// the field recorded). pageAliases is the Alias page's list; ownerId the owning user (-1: none).
std::optional<std::string> CheckAliasDialog(CMerrowtideDatabaseManager& db, Exchange& exchange,
                                            const std::string& text, const std::string& startText,
                                            const std::vector<std::string>& pageAliases, int32_t ownerId = -1);

// The Alias page's edits of the sheet's list (nothing is written until the sheet's OK).
void AddAlias(std::vector<std::string>* aliases, const std::string& name);
void ReplaceAlias(std::vector<std::string>* aliases, const std::string& oldName, const std::string& newName);
void RemoveAlias(std::vector<std::string>* aliases, const std::string& name);

class UsersController {
 public:
  explicit UsersController(AdminContext& context) : context_(context) {}

  // Runs the User Properties sheet on values; true for OK.
  std::function<bool(UserValues& values)> runSheet;

  // The users' addresses, sorted ascending ignoring case.
  const std::vector<std::string>& Rows() const { return rows_; }

  void Fill();
  // The page became the current one: fills it the first time and after an import made users.
  // True when it was filled.
  bool OnActivate();
  // A user made elsewhere in the program (the Subscribers page).
  void AddRow(const std::string& address);

  // Each returns whether the rows changed.
  bool Add();
  bool Edit(const std::vector<int>& selected);
  bool Delete(const std::vector<int>& selected);

 private:
  void InsertRow(const std::string& address);
  // Stores the aliases the user does not have yet; a name taken by any user is passed over.
  void StoreAliases(int32_t userId, const std::vector<std::string>& names);
  bool ReadAliases(int32_t userId, std::vector<std::string>* names);

  AdminContext& context_;
  std::vector<std::string> rows_;
  bool filled_ = false;
};

}  // namespace merrowtide::admin
