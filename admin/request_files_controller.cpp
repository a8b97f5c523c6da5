/*
 * Keeps a list of request file descriptions in step with the database while the person adds, edits
 * and deletes them. Fill reads the names straight from the database, but changes go through the
 * configuration component, one item object per file. Add and Edit pass the values through
 * runDialog before saving. After a success the methods patch rows_ in place rather than reading
 * the list again, and their result says whether it changed.
 */
#include "admin/request_files_controller.h"

#include <algorithm>
#include <cerrno>

#include "admin/import_export_file.h"
#include "admin/row_helpers.h"
#include "datastore/field_check.h"
#include "datastore/merrowtidedb.h"

namespace merrowtide::admin {

namespace {

using com::ComPtr;

// The request-file item an IDispatch answer stands for (null when it is none).
ComPtr<IRequestListItem> AsItem(IDispatch* dispatch) {
  // Takes no ownership of dispatch. A null pointer and an object without the item interface both
  // come back as null, so callers need a single test.
  ComPtr<IRequestListItem> item;
  if (dispatch == nullptr || FAILED(com::QueryInto(dispatch, &item))) item = nullptr;
  return item;
}

}  // namespace

// An unknown id gives an empty string. The %s in the single-file question is filled in by Delete.
std::string RequestFilesString(unsigned id) {
  switch (id) {
    case kIdEditRequestUnique: return "Error editing request file. Make sure file name is unique.";
    case kIdEditRequestFailed: return "Error editing request file.";
    case kIdAskDeleteRequests: return "Are you sure you want to delete the selected request files?";
    case kIdAskDeleteRequest: return "Are you sure you want to delete the request file %s?";
    case kIdDeleteRequestFailed: return "Error deleting request file.";
    case kIdAddRequestUnique: return "Failed to add new request file. Make sure the the request file name is unique.";
    case kIdAddRequestFailed: return "Error adding request list item.";
    default: return std::string();
  }
}

// The results of the single checks are dropped because exchange.Failed() gathers them. The
// database is asked about a duplicate only once the fields themselves have passed.
bool CheckRequestFileDialog(CMerrowtideDatabaseManager& db, Exchange& exchange, const RequestFileValues& values,
                            const std::string& startDescription) {
  (void)exchange.TextLength(kRequestDescriptionField, values.description, 1, fieldcheck::kMaxDatabaseText);
  (void)exchange.LineText(kRequestDescriptionField, values.description);
  std::string why;
  // A text the store would refuse would otherwise be lost at Save.
  if (!exchange.Failed() && !fieldcheck::CheckStoredText(ToLf(values.text), &why))
    (void)exchange.Fail(kRequestTextField, why);
  if (exchange.Failed()) return false;
  // An unchanged description would find the file's own record and be refused as taken, so only a
  // new one is looked up.
  if (values.description != startDescription) {
    CListFileRecord existing(&db);
    if (existing.Get(values.description.c_str())) {
      (void)exchange.Fail(kRequestDescriptionField, kRequestDescriptionTaken);
      return false;
    }
  }
  return true;
}

// False when the person cancels, before text is touched; otherwise the result is that of
// ImportTextFile.
bool ImportRequestText(Prompter& prompter, std::string* text) {
  std::optional<std::string> path = prompter.OpenFile("Import", "Text Files (*.txt);;All Files (*)");
  if (!path) return false;
  return ImportTextFile(prompter, *path, text);
}

// ---- the page --------------------------------------------------------------------------------

void RequestFilesController::Fill() {
  BusyScope busy(context_.prompter);
  std::vector<std::string> names;
  (void)context_.db.GetListFileNames(names);  // false also when there is none
  rows_.clear();
  // The stored column is padded with spaces and tabs.
  for (const std::string& n : names) rows_.push_back(base::TrimTrailingBlanks(n, " \t"));
  SortNoCase(&rows_);
}

void RequestFilesController::InsertRow(const std::string& description) {
  InsertNoCase(&rows_, description);
}

// True only when a row was added; a missing or cancelled dialog ends it without a message.
bool RequestFilesController::Add() {
  RequestFileValues values;
  if (!runDialog || !runDialog(values)) return false;
  BusyScope busy(context_.prompter);
  IListServerConfig* config = context_.config;
  ComPtr<IDispatch> dispatch;
  ComPtr<IRequestListItem> item;
  VARIANT_BOOL saved = VARIANT_FALSE;
  // The chain stops at the first failure, so item is used only after AsItem gave a real one. A
  // null config is reported like any component failure.
  if (config == nullptr || FAILED(config->NewRequestListItem(dispatch.put())) ||
      !(item = AsItem(dispatch.get())) || FAILED(item->put_Description(values.description)) ||
      FAILED(item->put_Text(values.text)) || FAILED(item->Save(&saved))) {
    context_.prompter.Error(RequestFilesString(kIdAddRequestFailed));
    return false;
  }
  // Save can succeed as a call and still answer that nothing was saved; that case gets the message
  // about a unique name.
  if (saved != VARIANT_TRUE) {
    context_.prompter.Error(RequestFilesString(kIdAddRequestUnique));
    return false;
  }
  InsertRow(values.description);
  return true;
}

// Handles the selected files one after another; a failure or a cancelled dialog skips just that
// file. True means a description changed, so an edit of the text alone returns false.
bool RequestFilesController::Edit(const std::vector<int>& selected) {
  IListServerConfig* config = context_.config;
  bool changed = false;
  // Names are collected first because a rename moves rows. With rows a, b, c and the first two
  // selected, renaming a to z leaves b, c, z, and index 1 would then mean c instead of b.
  std::vector<std::string> names;
  for (int row : SortedRows(selected, rows_.size())) names.push_back(rows_[static_cast<size_t>(row)]);
  for (const std::string& name : names) {
    ComPtr<IDispatch> dispatch;
    ComPtr<IRequestListItem> item;
    RequestFileValues values;
    std::string text;
    bool read;
    {
      // The wait cursor covers the component's work, not the dialog in between.
      BusyScope busy(context_.prompter);
      read = config != nullptr && SUCCEEDED(config->GetRequestListItem(name, dispatch.put())) &&
             (item = AsItem(dispatch.get())) && SUCCEEDED(item->get_Description(&values.description)) &&
             SUCCEEDED(item->get_Text(&text));
    }
    if (!read) {
      context_.prompter.Error(RequestFilesString(kIdEditRequestFailed));
      continue;
    }
    // The dialog works on CRLF line ends; ToLf turns them back before the text is stored.
    values.text = ToCrLf(text);
    if (!runDialog || !runDialog(values)) continue;
    BusyScope busy(context_.prompter);
    VARIANT_BOOL saved = VARIANT_FALSE;
    if (FAILED(item->put_Description(values.description)) || FAILED(item->put_Text(ToLf(values.text))) ||
        FAILED(item->Save(&saved))) {
      context_.prompter.Error(RequestFilesString(kIdEditRequestFailed));
      continue;
    }
    if (saved != VARIANT_TRUE) {
      context_.prompter.Error(RequestFilesString(kIdEditRequestUnique));
      continue;
    }
    if (values.description != name) {
      // The old row is found by its name, since earlier renames in this loop may have shifted its
      // index.
      auto it = std::find(rows_.begin(), rows_.end(), name);
      if (it != rows_.end()) rows_.erase(it);
      InsertRow(values.description);
      changed = true;
    }
  }
  return changed;
}

// Asks once for the whole selection, then deletes file by file; a failed one shows an error and
// the rest go on. True when at least one row went.
bool RequestFilesController::Delete(const std::vector<int>& selected) {
  std::vector<int> rows = SortedRows(selected, rows_.size());
  if (rows.empty()) return false;
  std::string question;
  if (rows.size() == 1) {
    question = RequestFilesString(kIdAskDeleteRequest);
    // Plain replacement rather than formatting, so a percent sign in the name is shown as it is.
    question.replace(question.find("%s"), 2, rows_[static_cast<size_t>(rows[0])]);
  } else {
    question = RequestFilesString(kIdAskDeleteRequests);
  }
  if (!context_.prompter.Ask(question)) return false;
  BusyScope busy(context_.prompter);
  IListServerConfig* config = context_.config;
  bool changed = false;
  // Going from the last row to the first keeps the remaining indexes valid: with rows 1 and 3
  // selected, erasing 3 leaves row 1 in place, while erasing 1 first would move row 3 to 2.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const size_t row = static_cast<size_t>(*it);
    const std::string name = rows_[row];
    // The component answers success even when its delete failed: a file still found afterwards
    // was not deleted, and keeps its row.
    CListFileRecord still(&context_.db);
    if (config == nullptr || FAILED(config->DeleteRequestListItem(name)) || still.Get(name.c_str())) {
      context_.prompter.Error(RequestFilesString(kIdDeleteRequestFailed));
      continue;
    }
    rows_.erase(rows_.begin() + static_cast<long>(row));
    changed = true;
  }
  return changed;
}

}  // namespace merrowtide::admin
