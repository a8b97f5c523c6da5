// The subscriber, user and request-file pages, added where the sheets ask for them.
#include "admin/data_pages.h"

#include <QPointer>
#include <map>
#include <string>

#include "admin/request_files_widgets.h"
#include "admin/subscribers_widgets.h"
#include "admin/users_widgets.h"

namespace merrowtide::admin {

namespace {

// The Users page of each program context: a user made on a Subscribers page shows there at once.
std::map<const AdminContext*, QPointer<CUsersPage>>& UsersPages() {
  static std::map<const AdminContext*, QPointer<CUsersPage>> pages;
  return pages;
}

}  // namespace

void AddDataPages(PropertySheet& sheet, AdminContext& context) {
  auto* users = new CUsersPage(context);
  sheet.AddPage(users);
  sheet.AddPage(new CRequestFilesPage(context));
  UsersPages()[&context] = users;
}

void AddSubscribersPage(PropertySheet& sheet, AdminContext& context, int32_t listId) {
  std::string name;
  (void)context.db.GetListNameFromListId(name, listId);  // the page shows "" when it is gone
  auto* page = new CSubscribersPage(context, listId, name);
  page->Controller().userAdded = [&context](const std::string& address) {
    auto it = UsersPages().find(&context);
    if (it != UsersPages().end() && it->second) it->second->UserAdded(address);
  };
  sheet.AddPage(page);
}

}  // namespace merrowtide::admin
