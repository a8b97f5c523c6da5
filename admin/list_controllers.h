// The logic of the Mailing Lists page, the List Properties sheet and the Message Properties
// dialog, without widgets. Lists are read, created, saved and deleted through the configuration
// component; the list of names and the duplicate-name test read the program's own database.
//
// Failures: component calls that fail are caught here and shown with the page's message (111 to
// 117); validation failures show the shared exchange's message and keep the failing control id.
// Nothing throws out of these classes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "interfaces/list_server_config.h"

namespace merrowtide::admin {

// Control ids of the list pages.
enum ListField : int {
  kListNameField = 1009,
  kListModeratorField = 1010,
  kListPasswordField = 1011,
  kListAdministratorField = 1012,
  kListErrorsToField = 1016,
  kListPopNameField = 1082,
  kListWelcomeButton = 1020,
  kListHeaderButton = 1021,
  kListFooterButton = 1022,
  kPurgeThresholdField = 1025,
  kProbeFrequencyField = 1028,
  kUpperLimitField = 1021 + 10000,  // 1021 on the Options page; kept apart from the Header button
  kDigestThresholdField = 1016 + 10000,  // 1016 on the Digest page
  kDigestVolumeField = 1017 + 10000,     // 1017 on the Digest page
};

inline constexpr int32_t kMaxUpperLimit = 2097152;

// Every property of a list as its pages show it.
struct ListForm {
  std::string name, popName, password, administrator, moderator, errorsTo;
  std::string welcome, header, footer;  // LF line ends, as stored
  int listType = -1;    // 0 "Moderated" (M), 1 "Unmoderated" (U), -1 none selected
  int digestType = -1;  // 0 "Messages" (M), 1 "Size" (S), 2 "Hours" (H), -1 none selected
  bool subscriberPosting = false, allowSubscribers = false, nonSubscriberPosting = false,
       listSubscribing = false, confirmSubscription = false, probing = false, sizeLimit = false,
       allowDigest = false;
  // Numbers as typed.
  std::string purgeThreshold, probeFrequency, upperLimit, digestThreshold, digestVolume;
  int64_t probeSent = 0, digestSent = 0;  // local times as time_t
  int32_t id = 0;
};

// The range of the date fields: 1970-01-01 00:00:00 .. 2036-02-05 00:00:00, local time.
int64_t MinDateFieldTime();
int64_t MaxDateFieldTime();

// Reads the 26 properties and Id in their order; writes the 26 back in theirs (the list and
// digest types only when an entry is selected). Both throw ComError.
ListForm ReadListForm(IListItem* item);
void WriteListForm(IListItem* item, const ListForm& form);

// One List Properties sheet: the item, whether it is new, the form its pages edit.
class ListSheetModel {
 public:
  ListSheetModel(AdminContext& context, com::ComPtr<IListItem> item, bool isNew);

  ListForm form;
  bool IsNew() const { return isNew_; }
  IListItem* Item() const { return item_.get(); }
  // The name the General page started with (an existing list's name cannot change here).
  const std::string& OpenedName() const { return openedName_; }
  bool ModeratorEnabled() const { return form.listType == 0; }

  // Leaving a page (also on OK): validate; the General page also refuses a name another list has
  // (132). False after showing the message; FailedField says where.
  [[nodiscard]] bool LeaveGeneral();
  [[nodiscard]] bool LeaveOptions();
  [[nodiscard]] bool LeaveDigest();
  // OK: every page's check, then the properties go back to the item. False keeps the sheet.
  [[nodiscard]] bool Commit();
  std::optional<int> FailedField() const { return failed_; }

 private:
  AdminContext& context_;
  com::ComPtr<IListItem> item_;
  bool isNew_;
  std::string openedName_;
  std::optional<int> failed_;
};

// Runs the List Properties sheet on a model: true for OK (after Commit succeeded).
using ListSheetRunner = std::function<bool(ListSheetModel&)>;

class MailingListsController {
 public:
  explicit MailingListsController(AdminContext& context) : context_(context) {}

  // The rows, sorted ascending as the view shows them.
  std::vector<std::string> rows;

  // Fills the rows from the database's list names, trailing blanks removed.
  void Fill();
  // Add: a new item prefilled with the administrator address and the default texts, the sheet,
  // Save. True when a row was added.
  bool Add(const ListSheetRunner& run);
  // Edit each of the rows (indexes into rows, first to last).
  void Edit(const std::vector<int>& selected, const ListSheetRunner& run);
  // Delete after the question (116 for one row, 115 for several), last row first. A list that
  // is still there afterwards shows 117 and keeps its row.
  void Delete(const std::vector<int>& selected);

 private:
  void SortRows();
  AdminContext& context_;
};

// The Message Properties dialog's text: the edit holds CR LF line ends; OK gives LF back.
class MessageTextController {
 public:
  explicit MessageTextController(const std::string& stored);
  std::string edit;
  // "&Import...": the chosen file's lines, each followed by CR LF, replace the edit. A missing
  // file shows "File not found."; a read error leaves the edit as it was. True when replaced.
  bool Import(Prompter& prompter);
  bool ImportFile(const std::string& path, Prompter& prompter);
  // OK: the text to store, or nothing (with the message shown) when it is over the store's
  // limit.
  std::optional<std::string> Ok(Prompter& prompter) const;
};

}  // namespace merrowtide::admin
