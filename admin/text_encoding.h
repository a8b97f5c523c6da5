// The encodings of stored texts. Texts are bytes: those typed here are UTF-8, but texts of the old
// system (copied over by dbmigrate) and files people import are often in the Windows code page
// 1252. Nothing here fails or logs.
#pragma once

#include <string>
#include <string_view>

namespace merrowtide::admin {

bool IsValidUtf8(std::string_view bytes);

// Windows-1252 bytes as UTF-8. The five bytes the code page leaves undefined map to the C1
// controls of the same value, as Windows itself reads them.
std::string Utf8FromWindows1252(std::string_view bytes);

// A UTF-8 text in Windows-1252; false when it holds a character the code page has not.
bool Windows1252FromUtf8(std::string_view utf8, std::string* out);

}  // namespace merrowtide::admin
