/*
 * Holds the program's messages in one table keyed by number and hands them out as they are or with
 * a value filled in. FormatString gets its text from LoadString, so an unknown number gives an
 * empty string through both.
 */
#include "admin/strings.h"

#include <map>

namespace merrowtide::admin {

// The table is built on the first call and kept for later ones. The numbers have gaps, for example
// 102 and 118 to 131, so a lookup by key is used and a missing id gives an empty string, not an
// error.
std::string LoadString(unsigned id) {
  static const std::map<unsigned, const char*> table = {
      {101, "&About Merrowtide Setup..."},
      {103, "Merrowtide Setup"},
      {104, "No spaces allowed."},
      {105, "Illegal characters in email address."},
      {106, "Invalid email address."},
      {107, "Illegal characters."},
      {108, "Invalid text length."},
      {109, "Field cannot be blank."},
      {110, "Error saving general information."},
      {111, "Error editing list. Make sure user name is unique."},
      {112, "Error editing list item."},
      {113, "Failed to add new list. Make sure that the list name is unique."},
      {114, "Failed to add new list."},
      {115, "Are you sure you want to delete the selected mailing lists?"},
      {116, "Are you sure you want to delete the list %s?"},
      {117, "Error deleting mailing list."},
      {132, "A list with this name already exists.\nList names must be unique."},
      {133, "Invalid user name or password."},
      {134, "Error saving security information."},
      {135, "Are you sure you want to pack the Merrowtide tables?"},
      {136, "Packing the users table. Please stand by..."},
      {137, "Packing the messages table. Please stand by..."},
      {138, "Packing the list names table. Please stand by..."},
      {139, "Packing the subscribers table. Please stand by..."},
      {140, "Packing the user properties table. Please stand by..."},
      {141, "Packing the areas table. Please stand by..."},
      {142, "Indexing the users table. Please stand by..."},
      {143, "Indexing the areas table. Please stand by..."},
      {144, "Indexing the list names table. Please stand by..."},
      {145, "Indexing the user properties table. Please stand by..."},
      {146, "Indexing the subscribers table. Please stand by..."},
      {147, "Indexing the messages table. Please stand by..."},
      {148, "Packing completed successfully."},
      {149, "An error occured packing the tables."},
  };
  auto it = table.find(id);
  return it == table.end() ? std::string() : std::string(it->second);
}

// Replaces the first %s only and inserts value literally, so a percent sign in it has no effect.
// FormatString(116, "news") gives "Are you sure you want to delete the list news?". A text without
// the marker, such as 115, comes back unchanged and value is ignored.
std::string FormatString(unsigned id, const std::string& value) {
  std::string text = LoadString(id);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace merrowtide::admin
