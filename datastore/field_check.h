// Checks for the values people type into the system: addresses, names, POP3 accounts, passwords
// and single-line texts, as the administration program checks them before anything is stored.
// They live beside the store, under it in the build order, so other writers can use the same rules.
//
// Every check answers true when the value is acceptable; otherwise false with a short message
// that names the problem ("Control characters are not allowed.", ...), fit to show as is. Nothing
// logs, nothing aborts; the checks keep no state and may run on any thread.
//
// Why these rules: addresses, account names and passwords end up in SMTP and POP3 command lines
// ("RCPT TO:<...>", "USER ...", "PASS ..."), in headers and in file names, where a CR, LF, NUL or
// other control character would end or split a command. A ',' or ';' would turn one address into
// a list of them. Lengths are those the store keeps: a longer value would be cut or refused later,
// far from the field that took it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merrowtide::fieldcheck {

// Text columns of the database are VARCHAR(80); the forms always kept one below that.
inline constexpr size_t kMaxDatabaseText = 79;
// A text setting is read through a 256-byte buffer with its terminator.
inline constexpr size_t kMaxSettingText = 255;
// The control user name's setting is read through an 80-byte buffer.
inline constexpr size_t kMaxSettingUserName = 79;
// The control, probe and database passwords are stored in a 32-byte scrambled block.
inline constexpr size_t kMaxSettingPassword = 32;
// A stored message text (welcome, header, footer, request file) is at most 2 MiB.
inline constexpr size_t kMaxStoredText = 0x200000;

// The characters that no address or name the forms take may hold.
inline constexpr std::string_view kRefusedChars = "!() /<>,;:\\[]";

// True when the text holds a byte below 0x20 or DEL (0x7F). Bytes from 0x80 up are 8-bit text.
bool HasControlCharacter(std::string_view text);

// An e-mail address (users, subscribers, aliases, list administrator and moderator): no control
// character, no blank, no list separator ',' or ';', only ASCII (SMTP without extensions carries
// no other address, so mail to or from one could never be delivered), at most max characters.
// Empty passes: fields that must not be blank say so themselves.
[[nodiscard]] bool CheckAddress(std::string_view value, size_t max, std::string* message);

// The address settings (the list administrator's): as CheckAddress, none of kRefusedChars, and an
// '@' when not empty.
[[nodiscard]] bool CheckAddressSetting(std::string_view value, size_t max, std::string* message);
// The name settings that become part of an address or a mailbox (domains, control and probe
// names): as CheckAccountName, no '@' and none of kRefusedChars. Empty passes.
[[nodiscard]] bool CheckNameSetting(std::string_view value, size_t max, std::string* message);

// A name that becomes part of an address, a POP3 account or a file name (domains, control and
// probe names, POP3 logon names): as an address, and no '@' is required.
[[nodiscard]] bool CheckAccountName(std::string_view value, size_t max, std::string* message);

// A list name: an account name that also becomes a file name and a mailbox address, so it holds
// none of '/', '\\', quotes or '@' and is not "." or "..".
[[nodiscard]] bool CheckListName(std::string_view value, size_t max, std::string* message);

// A password: no control character (it travels in a POP3 PASS line), at most max characters.
// Blanks are the caller's rule (the forms refuse them; a remote server may not).
[[nodiscard]] bool CheckPassword(std::string_view value, size_t max, std::string* message);

// A one-line text (server names, folders, descriptions): no control character, at most max.
[[nodiscard]] bool CheckLineText(std::string_view value, size_t max, std::string* message);

// A multi-line stored text: line ends and tabs allowed, no NUL (the store refuses it), at most
// kMaxStoredText characters.
[[nodiscard]] bool CheckStoredText(std::string_view value, std::string* message);

}  // namespace merrowtide::fieldcheck
