/*
 * Copies a mailing list's settings between a component item and a plain form, validates that form
 * page by page, and drives adding, editing and deleting over a sorted vector of names. The
 * controller obtains an item, the sheet model reads it into its form once, and the supplied runner
 * lets the user edit that form. Commit validates again and puts the values back on the item; the
 * controller then calls Save as a separate step. Row indexes are positions in the vector, so the
 * order of sorting and erasing matters wherever several rows are handled in one call.
 */
#include "admin/list_controllers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "admin/component.h"
#include "admin/field_exchange.h"
#include "admin/import_export_file.h"
#include "admin/row_helpers.h"
#include "admin/strings.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

namespace {

// The upper bound for numbers that WriteListForm narrows to int32_t. One more, 2147483648, would
// come out of that cast as a negative number.
constexpr uint32_t kMaxSigned = 2147483647u;

// Only the exact VARIANT_TRUE counts as set; another nonzero value reads as false.
bool IsTrue(VARIANT_BOOL v) { return v == VARIANT_TRUE; }
VARIANT_BOOL Bool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// Midnight of a calendar day in the process's time zone. struct tm counts years from 1900 and
// months from 0, so 2036-02-05 goes in as 136, 1, 5. With tm_isdst at -1, mktime itself works out
// whether daylight saving applies on that day.
int64_t LocalTime(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// What pads a stored list name: spaces only.
constexpr std::string_view kNamePadding = " ";

}  // namespace

int64_t MinDateFieldTime() { return LocalTime(1970, 1, 1); }
int64_t MaxDateFieldTime() { return LocalTime(2036, 2, 5); }

// A getter that fails throws out of the middle of this sequence, so the caller receives a complete
// form or none at all.
ListForm ReadListForm(IListItem* item) {
  using I = IListItem;
  ListForm f;
  f.name = Get(item, &I::get_Name);
  f.popName = Get(item, &I::get_PopName);
  f.password = Get(item, &I::get_Password);
  int8_t type = Get(item, &I::get_ListType);
  // The result doubles as the combo box index on the General page, so both must keep the same
  // order. An unknown letter becomes -1, which shows no selection and makes WriteListForm leave
  // the item's type alone.
  f.listType = type == 'M' ? 0 : type == 'U' ? 1 : -1;
  f.administrator = Get(item, &I::get_Administrator);
  f.moderator = Get(item, &I::get_Moderator);
  f.errorsTo = Get(item, &I::get_ErrorsTo);
  f.welcome = Get(item, &I::get_Welcome);
  f.header = Get(item, &I::get_Header);
  f.footer = Get(item, &I::get_Footer);
  f.subscriberPosting = IsTrue(Get(item, &I::get_SubscriberPosting));
  f.allowSubscribers = IsTrue(Get(item, &I::get_AllowSubscribers));
  f.nonSubscriberPosting = IsTrue(Get(item, &I::get_NonSubscriberPosting));
  // Numbers travel as text because the edit fields hold whatever was typed; they are not known to
  // be numeric again until the Leave checks have passed.
  f.purgeThreshold = std::to_string(Get(item, &I::get_PurgeThreshold));
  f.listSubscribing = IsTrue(Get(item, &I::get_ListSubscribing));
  f.confirmSubscription = IsTrue(Get(item, &I::get_ConfirmSubscription));
  f.probing = IsTrue(Get(item, &I::get_Probing));
  f.probeFrequency = std::to_string(Get(item, &I::get_ProbeFrequency));
  f.probeSent = VariantDateToTime(Get(item, &I::get_ProbeSent).value);
  f.sizeLimit = IsTrue(Get(item, &I::get_SizeLimit));
  f.upperLimit = std::to_string(Get(item, &I::get_UpperLimit));
  f.allowDigest = IsTrue(Get(item, &I::get_AllowDigest));
  f.digestThreshold = std::to_string(Get(item, &I::get_DigestThreshold));
  int8_t digest = Get(item, &I::get_DigestType);
  // Same scheme as the list type: 'S' becomes 1, the second entry of the Digest page's combo box,
  // and an unknown letter becomes -1.
  f.digestType = digest == 'M' ? 0 : digest == 'S' ? 1 : digest == 'H' ? 2 : -1;
  f.digestVolume = std::to_string(Get(item, &I::get_DigestVolume));
  f.digestSent = VariantDateToTime(Get(item, &I::get_DigestSent).value);
  f.id = Get(item, &I::get_Id);
  return f;
}

// Needs a form that has passed all three Leave checks: std::stoul throws std::invalid_argument on
// empty or non-numeric text, which the ComError handlers would not catch. A setter that fails part
// way leaves the earlier properties already changed on the item.
void WriteListForm(IListItem* item, const ListForm& f) {
  using I = IListItem;
  // The numbers were validated as digits within range.
  auto num = [](const std::string& s) { return static_cast<int32_t>(std::stoul(s)); };
  Check<I>(item->put_Name(f.name));
  Check<I>(item->put_PopName(f.popName));
  Check<I>(item->put_Password(f.password));
  if (f.listType == 0 || f.listType == 1) Check<I>(item->put_ListType(f.listType == 0 ? 'M' : 'U'));
  Check<I>(item->put_Administrator(f.administrator));
  Check<I>(item->put_Moderator(f.moderator));
  Check<I>(item->put_ErrorsTo(f.errorsTo));
  Check<I>(item->put_Welcome(f.welcome));
  Check<I>(item->put_Header(f.header));
  Check<I>(item->put_Footer(f.footer));
  Check<I>(item->put_SubscriberPosting(Bool(f.subscriberPosting)));
  Check<I>(item->put_AllowSubscribers(Bool(f.allowSubscribers)));
  Check<I>(item->put_NonSubscriberPosting(Bool(f.nonSubscriberPosting)));
  Check<I>(item->put_PurgeThreshold(num(f.purgeThreshold)));
  Check<I>(item->put_ListSubscribing(Bool(f.listSubscribing)));
  Check<I>(item->put_ConfirmSubscription(Bool(f.confirmSubscription)));
  Check<I>(item->put_Probing(Bool(f.probing)));
  Check<I>(item->put_ProbeFrequency(num(f.probeFrequency)));
  Check<I>(item->put_ProbeSent(DATE{TimeToVariantDate(f.probeSent)}));
  Check<I>(item->put_SizeLimit(Bool(f.sizeLimit)));
  Check<I>(item->put_UpperLimit(num(f.upperLimit)));
  Check<I>(item->put_AllowDigest(Bool(f.allowDigest)));
  // This threshold may reach 4294967295, so it bypasses num, whose cast to int32_t would turn that
  // value into -1.
  Check<I>(item->put_DigestThreshold(static_cast<uint32_t>(std::stoul(f.digestThreshold))));
  // Indexing the literal reverses the mapping in ReadListForm: 2 picks 'H'. The range test keeps
  // -1 from reading before the string.
  if (f.digestType >= 0 && f.digestType <= 2) Check<I>(item->put_DigestType("MSH"[f.digestType]));
  Check<I>(item->put_DigestVolume(num(f.digestVolume)));
  Check<I>(item->put_DigestSent(DATE{TimeToVariantDate(f.digestSent)}));
}

// ---- List Properties sheet ----

ListSheetModel::ListSheetModel(AdminContext& context, com::ComPtr<IListItem> item, bool isNew)
    : context_(context), item_(std::move(item)), isNew_(isNew) {
  // Reads the item once, so whatever should appear in the sheet must be on the item before the
  // model is built. This can throw ComError, which is why Add and Edit construct the model inside
  // their try blocks.
  form = ReadListForm(item_.get());
  openedName_ = form.name;
}

// Checks the form, not the widgets, so the page has to store its fields first. The hand-written
// checks test Failed() before running, so they add no second failure to one already found.
bool ListSheetModel::LeaveGeneral() {
  Exchange x(context_.prompter);
  x.NoSpecialChars(kListNameField, form.name);
  // A minimum length of 1 makes the name required, as it does for the administrator address below;
  // the fields with a minimum of 0 pass the length check when empty.
  x.TextLength(kListNameField, form.name, 1, fieldcheck::kMaxDatabaseText);
  x.ForbiddenChars(kListNameField, form.name, "'\"");
  if (!x.Failed()) {
    std::string why;
    if (!fieldcheck::CheckListName(form.name, fieldcheck::kMaxDatabaseText, &why))
      x.Fail(kListNameField, why);
  }
  x.NoSpaces(kListPasswordField, form.password);
  x.TextLength(kListPasswordField, form.password, 0, fieldcheck::kMaxDatabaseText);
  x.LineText(kListPopNameField, form.popName);
  x.TextLength(kListPopNameField, form.popName, 0, fieldcheck::kMaxDatabaseText);
  x.EmailAddress(kListAdministratorField, form.administrator);
  x.TextLength(kListAdministratorField, form.administrator, 1, fieldcheck::kMaxDatabaseText);
  x.EmailAddress(kListModeratorField, form.moderator);
  x.TextLength(kListModeratorField, form.moderator, 0, fieldcheck::kMaxDatabaseText);
  x.EmailAddress(kListErrorsToField, form.errorsTo);
  x.TextLength(kListErrorsToField, form.errorsTo, 0, fieldcheck::kMaxDatabaseText);
  // A text the message store cannot keep would be lost while Save still answers true.
  const std::pair<int, const std::string*> texts[] = {
      {kListWelcomeButton, &form.welcome}, {kListHeaderButton, &form.header}, {kListFooterButton, &form.footer}};
  // The failure is recorded under the button's id, since the text itself has no field on the page.
  // After the first text that fails, the remaining ones are skipped.
  for (const auto& [field, text] : texts) {
    std::string why;
    if (!x.Failed() && !fieldcheck::CheckStoredText(*text, &why)) x.Fail(field, why);
  }
  // An unchanged name is not looked up, because an existing list would find its own record and be
  // refused as a duplicate. The query comes last, so a name that is already invalid never reaches
  // the database.
  if (!x.Failed() && form.name != openedName_) {
    int32_t areaId = 0;
    if (context_.db.GetListAreaId(areaId, form.name)) x.Fail(kListNameField, LoadString(132));
  }
  // Assigned on each call, so it describes the latest check and not that of another page.
  failed_ = x.FailedField();
  return !x.Failed();
}

// The parsed value in n is dropped; only the range verdict is used and the form keeps its text.
// The limits apply even when probing or the size limit is switched off, because WriteListForm
// converts these fields regardless.
bool ListSheetModel::LeaveOptions() {
  Exchange x(context_.prompter);
  uint32_t n = 0;
  x.Number(kPurgeThresholdField, form.purgeThreshold, 0, kMaxSigned, &n);
  x.Number(kProbeFrequencyField, form.probeFrequency, 0, kMaxSigned, &n);
  x.Number(kUpperLimitField, form.upperLimit, 1, kMaxUpperLimit, &n);
  failed_ = x.FailedField();
  return !x.Failed();
}

bool ListSheetModel::LeaveDigest() {
  Exchange x(context_.prompter);
  uint32_t n = 0;
  x.Number(kDigestThresholdField, form.digestThreshold, 0, 4294967295u, &n);
  x.Number(kDigestVolumeField, form.digestVolume, 0, kMaxSigned, &n);
  failed_ = x.FailedField();
  return !x.Failed();
}

// Repeats the checks of all pages because WriteListForm depends on them. The first page that fails
// stops the chain, so FailedField refers to that page.
bool ListSheetModel::Commit() {
  if (!LeaveGeneral() || !LeaveOptions() || !LeaveDigest()) return false;
  WriteListForm(item_.get(), form);  // ComError goes to the page's handler
  return true;
}

// ---- Mailing Lists page ----

void MailingListsController::SortRows() { std::sort(rows.begin(), rows.end()); }

void MailingListsController::Fill() {
  BusyScope busy(context_.prompter);
  // Cleared before the query, so a failed query leaves an empty list instead of the earlier names.
  rows.clear();
  std::vector<std::string> names;
  if (context_.db.GetListNames(names))
    for (const std::string& n : names) rows.push_back(base::TrimTrailingBlanks(n, kNamePadding));
  SortRows();
}

// One try block covers the whole sequence, so a ComError from the prefill, the sheet or Save ends
// in the same message. Cancelling the sheet returns before Save is reached.
bool MailingListsController::Add(const ListSheetRunner& run) {
  try {
    IListServerConfig* cfg = context_.config;
    com::ComPtr<IDispatch> dispatch;
    Check<IListServerConfig>(cfg->NewListItem(dispatch.put()));
    com::ComPtr<IListItem> item = ItemAs<IListItem>(dispatch.get());
    std::string admin = Get(cfg, &IListServerConfig::get_AdminEmail);
    // The defaults go onto the item, not into the form, and must be set before the model below
    // takes its one reading.
    Check<IListItem>(item->put_Administrator(admin));
    Check<IListItem>(item->put_Moderator(admin));
    Check<IListItem>(item->put_ErrorsTo(admin));
    Check<IListItem>(item->put_Header(Get(cfg, &IListServerConfig::get_DefaultHeader)));
    Check<IListItem>(item->put_Footer(Get(cfg, &IListServerConfig::get_DefaultFooter)));
    Check<IListItem>(item->put_Welcome(Get(cfg, &IListServerConfig::get_DefaultWelcome)));
    ListSheetModel model(context_, item, true);
    if (!run(model)) return false;
    // Save can succeed as a call and still report through this flag that nothing was saved, so
    // both are tested. It starts as false, so an answer that was never filled in counts as a
    // failure.
    VARIANT_BOOL saved = VARIANT_FALSE;
    Check<IListItem>(item->Save(&saved));
    if (saved != VARIANT_TRUE) {
      context_.prompter.Error(LoadString(113));
      return false;
    }
    rows.push_back(base::TrimTrailingBlanks(Get(item.get(), &IListItem::get_Name), kNamePadding));
    SortRows();
    return true;
  } catch (const ComError&) {
    context_.prompter.Error(LoadString(114));
    return false;
  }
}

// The try block sits inside the loop, so a list that cannot be opened or saved gets its message
// and the next one is still offered. Cancelling one sheet likewise moves on to the next.
void MailingListsController::Edit(const std::vector<int>& selected, const ListSheetRunner& run) {
  // The rows keep their order while editing: a renamed row is re-sorted at the end.
  bool renamed = false;
  for (int index : selected) {
    if (index < 0 || static_cast<size_t>(index) >= rows.size()) continue;
    try {
      com::ComPtr<IDispatch> dispatch;
      {
        // The inner block ends the busy state once the item is fetched, before the sheet opens for
        // input.
        BusyScope busy(context_.prompter);
        Check<IListServerConfig>(context_.config->GetListItem(rows[index], dispatch.put()));
      }
      com::ComPtr<IListItem> item = ItemAs<IListItem>(dispatch.get());
      ListSheetModel model(context_, item, false);
      if (!run(model)) continue;
      VARIANT_BOOL saved = VARIANT_FALSE;
      Check<IListItem>(item->Save(&saved));
      if (saved != VARIANT_TRUE) {
        context_.prompter.Error(LoadString(111));
        continue;
      }
      std::string name = base::TrimTrailingBlanks(Get(item.get(), &IListItem::get_Name), kNamePadding);
      if (name != rows[index]) {
        rows[index] = name;
        renamed = true;
      }
    } catch (const ComError&) {
      context_.prompter.Error(LoadString(112));
    }
  }
  // With rows a, b, c and selection 0, 1, renaming a to z and sorting at once would give b, c, z,
  // and index 1 would then open c instead of b.
  if (renamed) SortRows();
}

void MailingListsController::Delete(const std::vector<int>& selected) {
  std::vector<int> sorted = SortedRows(selected, rows.size());
  if (sorted.empty()) return;
  // A single row is named in the question; several rows share one general question and one answer.
  bool yes = sorted.size() == 1 ? context_.prompter.Ask(FormatString(116, rows[sorted[0]]))
                                : context_.prompter.Ask(LoadString(115));
  if (!yes) return;
  BusyScope busy(context_.prompter);
  // Going from the highest index down keeps the remaining ones valid: with 1 and 3 selected,
  // erasing 3 first does not move row 1. This relies on the indexes being in ascending order.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    const std::string name = rows[*it];
    // Stays false when the component throws, so the empty handler below leads to the same message
    // as a record that is still present.
    bool deleted = false;
    try {
      Check<IListServerConfig>(context_.config->DeleteListItem(name));
      // The component answers S_OK even when the record could not be deleted: look again, so
      // a failed delete is said and the row stays.
      int32_t areaId = 0;
      deleted = !context_.db.GetListAreaId(areaId, name);
    } catch (const ComError&) {
    }
    if (!deleted) {
      context_.prompter.Error(LoadString(117));
      continue;
    }
    rows.erase(rows.begin() + *it);
  }
}

// ---- Message Properties ----

MessageTextController::MessageTextController(const std::string& stored) : edit(ToCrLf(stored)) {}

// A dismissed file dialog gives no path and returns false with the edit untouched.
bool MessageTextController::Import(Prompter& prompter) {
  std::optional<std::string> path =
      prompter.OpenFile("Import", "Text Files (*.txt);;All Files (*)");
  if (!path) return false;
  return ImportFile(*path, prompter);
}

bool MessageTextController::ImportFile(const std::string& path, Prompter& prompter) {
  return ImportTextFile(prompter, path, &edit);
}

// The limit is tested on the LF form because that is what gets stored; the CR LF form is longer,
// for example 4 characters against 3 for two one-letter lines.
std::optional<std::string> MessageTextController::Ok(Prompter& prompter) const {
  std::string text = ToLf(edit);
  std::string why;
  if (!fieldcheck::CheckStoredText(text, &why)) {
    prompter.Error(why);
    return std::nullopt;
  }
  return text;
}

}  // namespace merrowtide::admin
