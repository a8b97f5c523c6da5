// The row lists of the pages: texts sorted without regard to ASCII case, and the rows a person
// selected in them. Shared so every page orders and selects alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/ascii.h"

namespace merrowtide::admin {

// The selected rows ascending, each once, without those outside 0..count-1.
inline std::vector<int> SortedRows(std::vector<int> rows, size_t count) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [count](int r) { return r < 0 || static_cast<size_t>(r) >= count; }),
             rows.end());
  return rows;
}

// Sorts without regard to case; rows equal but for case keep their order.
inline void SortNoCase(std::vector<std::string>* rows) {
  std::stable_sort(rows->begin(), rows->end(), base::LessNoCaseFn());
}

// Inserts text after every row that does not sort after it, so sorted rows stay sorted.
inline void InsertNoCase(std::vector<std::string>* rows, const std::string& text) {
  rows->insert(std::upper_bound(rows->begin(), rows->end(), text, base::LessNoCaseFn()), text);
}

}  // namespace merrowtide::admin
