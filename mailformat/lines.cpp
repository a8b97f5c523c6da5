#include "mailformat/lines.h"

#include <algorithm>

namespace merrowtide::mail {

void NormalizeLineEnds(std::string* text) {
  std::string out;
  out.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c != '\r') {
      out += c;
    } else if (i + 1 < text->size()) {
      out += '\n';
      if ((*text)[i + 1] == '\n') ++i;
    }
  }
  text->swap(out);
}

void CrLfToLf(std::string* text) {
  std::string out;
  out.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '\r' || i + 1 >= text->size() || (*text)[i + 1] != '\n') out += c;
  }
  text->swap(out);
}

int CountLines(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

std::string LineAt(std::string_view text, int n) {
  if (n < 1) return std::string();
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return std::string();
    start = lf + 1;
  }
  if (start >= text.size()) return std::string();
  size_t lf = text.find('\n', start);
  return std::string(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start + 1));
}

}  // namespace merrowtide::mail
