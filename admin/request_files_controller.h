// The Request Files page and its properties dialog, without widgets. Files are added, edited and
// deleted through the configuration component's request-file items; the list of descriptions and
// the dialog's duplicate test read the program's database manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "admin/field_exchange.h"

namespace merrowtide::admin {

inline constexpr int kRequestDescriptionField = 1007;
inline constexpr int kRequestTextField = 1008;

inline constexpr unsigned kIdEditRequestUnique = 125;
inline constexpr unsigned kIdEditRequestFailed = 126;
inline constexpr unsigned kIdAskDeleteRequests = 127;
inline constexpr unsigned kIdAskDeleteRequest = 128;
inline constexpr unsigned kIdDeleteRequestFailed = 129;
inline constexpr unsigned kIdAddRequestUnique = 130;
inline constexpr unsigned kIdAddRequestFailed = 131;
std::string RequestFilesString(unsigned id);

inline constexpr char kRequestDescriptionTaken[] =
    "A request file with this description already exists.\nRequest file descriptions must be unique.";
inline constexpr char kFileNotFound[] = "File not found.";

// What the Request File Properties dialog edits. The text is as the dialog holds it.
struct RequestFileValues {
  std::string description;
  std::string text;
};

// The dialog's OK: the description 1..79 on one line, the text within what the store keeps, and
// a changed description that no other request file has (ignoring case). False keeps the dialog.
bool CheckRequestFileDialog(CMerrowtideDatabaseManager& db, Exchange& exchange, const RequestFileValues& values,
                            const std::string& startDescription);

// The dialog's "Import...": the chosen file's lines, each ended by CR LF, replace *text
// (ImportTextFile: a file that cannot be read leaves *text unchanged and says why).
bool ImportRequestText(Prompter& prompter, std::string* text);

class RequestFilesController {
 public:
  explicit RequestFilesController(AdminContext& context) : context_(context) {}

  // Runs the dialog on values (startDescription: the description it opens with); true for OK.
  std::function<bool(RequestFileValues& values)> runDialog;

  // The descriptions, sorted ascending ignoring case.
  const std::vector<std::string>& Rows() const { return rows_; }

  void Fill();
  bool Add();
  bool Edit(const std::vector<int>& selected);
  bool Delete(const std::vector<int>& selected);

 private:
  void InsertRow(const std::string& description);

  AdminContext& context_;
  std::vector<std::string> rows_;
};

}  // namespace merrowtide::admin
