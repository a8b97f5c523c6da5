// The pages of the subscribers, users and request files (kept in data_pages.cpp and the files
// listed in data_pages.cmake, which their own developer maintains). The main sheet and the list
// properties sheet call these two functions at the place those pages belong.
#pragma once

#include <cstdint>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"

namespace merrowtide::admin {

// Adds the Users and Request Files pages to the main sheet (called only while the database is
// open, after the Mailing Lists page).
void AddDataPages(PropertySheet& sheet, AdminContext& context);

// Adds the Subscribers page to the List Properties sheet of the existing list listId.
void AddSubscribersPage(PropertySheet& sheet, AdminContext& context, int32_t listId);

}  // namespace merrowtide::admin
