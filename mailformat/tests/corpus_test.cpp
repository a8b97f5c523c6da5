// The parser against an independent one: Python's email package reads a corpus of real-world
// shaped messages, as they are and as this library writes them back (reordered, folded).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "mailformat/header.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace mail = merrowtide::mail;
namespace testing_support = merrowtide::testing;

namespace {

// Takes two digits at a time, so "4869" gives "Hi"; an odd last digit is dropped, an empty string
// gives an empty one, and std::stoi throws on a pair that does not start as a number.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A field's name and its value as FieldValue reads values: after the colon and its blanks.
std::pair<std::string, std::string> Split(const std::string& field) {
  size_t colon = field.find(':');
  // Relies on a colon being present: npos + 1 wraps to 0, and a field without one would come back
  // as both name and value.
  size_t v = colon + 1;
  while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) ++v;
  return {field.substr(0, colon), field.substr(v)};
}

struct PythonView {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

}  // namespace

TEST(Corpus, AgreesWithPythonEmail) {
  ASSERT_FALSE(testing_support::SourceDir().empty()) << "MERROWTIDE_SOURCE_DIR is not set (run through ctest)";
  const std::string here = testing_support::SourceDir() + "/mailformat/tests";
  testing_support::TempDir scratch("merrowtide-corpus");

  std::vector<std::string> files;
  std::map<std::string, mail::MailMessage> parsed;
  for (const auto& entry : std::filesystem::directory_iterator(here + "/corpus")) {
    const std::string name = entry.path().filename();
    const mail::MailMessage original = mail::ParseMessage(testing_support::ReadFile(entry.path()));
    files.push_back(entry.path());
    // What this library writes reads back, here and in Python, into the same fields and body.
    const std::string rewritten = "rewritten-" + name;
    const std::string text = mail::WriteHeader(original.fields) + "\n" + original.body;
    testing_support::WriteFile(scratch / rewritten, text);
    files.push_back(scratch / rewritten);
    const mail::MailMessage again = mail::ParseMessage(text);
    // Sorted copies, because writing may reorder the fields; repeated fields must still match in
    // number. The order within each text is checked against Python further down.
    std::vector<std::string> before = original.fields, after = again.fields;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << name;
    EXPECT_EQ(again.body, original.body) << name;
    // Keyed by bare file name, which has to equal the name on the script's FILE line.
    parsed.emplace(name, original);
    parsed.emplace(rewritten, again);
  }
  // Each corpus file adds two entries, itself and its rewritten form, so 12 means six files; an
  // empty directory can't pass.
  ASSERT_GE(parsed.size(), 12u) << "corpus missing";

  std::vector<std::string> argv = {"/usr/bin/python3", here + "/email_oracle.py"};
  argv.insert(argv.end(), files.begin(), files.end());
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, /*mergeStderr=*/false);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.exitCode, 0) << run.output;

  std::map<std::string, PythonView> python;
  std::istringstream lines(run.output);
  std::string line, current;
  // "FILE name" opens a message, "F name value" adds a field and "B body" sets the body. The hex
  // keeps blanks and line ends from splitting a value, and an empty value simply leaves its word
  // empty. File names are not encoded, so they must hold no blanks.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "FILE") current = a;
    if (kind == "F") python[current].fields.emplace_back(Unhex(a), Unhex(b));
    if (kind == "B") python[current].body = Unhex(a);
  }
  ASSERT_EQ(python.size(), parsed.size());

  for (const auto& [name, message] : parsed) {
    SCOPED_TRACE(name);
    // Checked before the lookup below, since operator[] would insert an empty view for a missing
    // name.
    ASSERT_EQ(python.count(name), 1u);
    const PythonView& expected = python[name];
    ASSERT_EQ(message.fields.size(), expected.fields.size());
    // Later fields overwrite earlier ones of the same name, so with two such fields FieldValue is
    // expected to return the second.
    std::map<std::string, std::string> last;
    for (size_t i = 0; i < expected.fields.size(); ++i) {
      EXPECT_EQ(Split(message.fields[i]), expected.fields[i]);
      last[expected.fields[i].first] = expected.fields[i].second;
    }
    for (const auto& [fieldName, value] : last) EXPECT_EQ(mail::FieldValue(message.fields, fieldName), value);
    EXPECT_EQ(message.body, expected.body);
  }
}
