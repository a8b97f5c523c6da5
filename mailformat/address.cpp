#include "mailformat/address.h"

namespace merrowtide::mail {

std::string ExtractAddress(std::string_view text) {
  if (text.size() >= kMaxAddressText) return std::string();
  const std::string whole(text);
  std::string s = whole;

  size_t q1 = s.find('"');
  if (q1 != std::string::npos) {
    size_t q2 = s.find('"', q1 + 1);
    if (q2 != std::string::npos) {
      s.erase(q1, q2 - q1 + 1);
      if (s.empty()) s = whole;
    }
  }
  size_t lt = s.find('<');
  size_t gt = s.find('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    s = s.substr(lt + 1, gt - lt - 1);
    if (s.empty()) s = whole;
  }
  size_t p1 = s.find('(');
  if (p1 != std::string::npos) {
    size_t p2 = s.find(')', p1 + 1);
    if (p2 != std::string::npos) {
      s.erase(p1, p2 - p1 + 1);
      if (s.empty()) s = whole;
    }
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace merrowtide::mail
