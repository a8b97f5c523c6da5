// Line ends and lines of a message body. A body's lines end in LF once its line ends have been
// normalised. Nothing here fails or logs; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace merrowtide::mail {

// CR LF and a lone CR become LF; a CR at the very end is dropped.
void NormalizeLineEnds(std::string* text);

// CR LF becomes LF; a bare CR (one that no LF follows) is kept, since it ends no line (RFC 5322
// 2.3) and is part of the text as its sender wrote it.
void CrLfToLf(std::string* text);

// Number of LF characters in text.
int CountLines(std::string_view text);

// Line n of text (from 1) with its LF; the last line without one; "" when there is none.
std::string LineAt(std::string_view text, int n);

}  // namespace merrowtide::mail
