// The texts a new list starts with. They were string resources of the library, read through a
// buffer of 1024 bytes each, which is why the welcome text comes in two pieces: the first ends in
// the middle of a word and the second continues it.
#include "datastore/listrecords.h"

namespace {

// The last line has no newline, unlike the header's, so whatever is put after the footer starts on
// the same line as the closing rule unless a line end is added first.
const char kFooter[] =
    "======================================================================\n"
    " This is an example footer which will be attached to each\n"
    " outgoing message. The information here might include instructions\n"
    " on how to unsubscribe or change user settings, key email addresses\n"
    " and so on.\n"
    "======================================================================";

// Ends in a newline, so text appended directly to it begins on a line of its own below the closing
// rule.
const char kHeader[] =
    "======================================================================\n"
    " This is an example header attached to each message. The information\n"
    " here might include instructions on how to post messages to the list, \n"
    " how to contact the list owner, and so on.\n"
    "======================================================================\n";

// The piece must stop exactly at "<list", with no blank or newline after it, because the rest of
// that word opens the next piece. Within the table the "--" of each command starts at offset 26 of
// its line and continuation lines are indented to match the descriptions, so a new command needs
// padding to the same column.
const char kWelcomeFirst[] =
    "Welcome to the list.\n"
    "\n"
    "The following commands allow you to change your mailing list\n"
    "settings. \n"
    "\n"
    "Place each command at the beginning of a blank line. Use the \n"
    "'QUIT' command at the end of your command list to indicate\n"
    "the end of your control message. \n"
    "\n"
    "The following commands are supported by the Merrowtide\n"
    "\n"
    " SUBSCRIBE <listname>     -- Add yourself to <listname>\n"
    "                             membership.\n"
    "\n"
    " UNSUBSCRIBE <listname>   -- Remove yourself from <listname>\n"
    "                             membership.\n"
    "\n"
    " SIGNOFF <listname>       -- Same as unsubscribe.\n"
    "\n"
    " REVIEW <listname>        -- Membership list.\n"
    "\n"
    " QUERY <listname>         -- Your membership statistics and\n"
    "                             information.\n"
    "\n"
    " SET DIGEST <listname>    -- Change from list to digest format.\n"
    "\n"
    " SET NODIGEST <listname>  -- Change from digest to list format\n"
    "                             (default).\n"
    "\n"
    " SET NOMAIL <listname>    -- Remain on the list, but turn off\n"
    "                             mail.\n"
    "\n"
    " SET MAIL <list";

// Begins in mid-line: "name>" plus six blanks completes " SET MAIL <listname>", 20 characters
// long, and brings its "--" to offset 26 like the other rows. The settings listed at the end are
// plain text and are not read from any record, so a change to what new subscribers get must be
// repeated here by hand, as must the "(default)" marks in the command table.
const char kWelcomeSecond[] =
    "name>      -- Reverse the NOMAIL setting (default).\n"
    "\n"
    " SET CONCEAL <listname>   -- Conceal yourself from REVIEW listings\n"
    "                             (default).\n"
    "\n"
    " SET NOCONCEAL <listname> -- Reverse the CONCEAL setting.\n"
    "\n"
    " SET NOREPRO <listname>   -- Prevents list from sending your own\n"
    "                             postings.\n"
    "\n"
    " SET REPRO <listname>     -- Enable list to send your own postings\n"
    "                             (default).\n"
    "\n"
    " QUIT                     -- Terminate processing of commands.\n"
    "\n"
    " GET <infofile>           -- Retrieves info file.\n"
    "\n"
    "\n"
    "<listname> is the list name you have subscribed to.  <infofile>\n"
    "is the name of the information message the system administrator\n"
    "has defined.\n"
    "\n"
    "By default new subscribers have the following settings:\n"
    "\n"
    "Digest Mode: Off\n"
    "Away or Mail setting: Off\n"
    "Conceal: On\n"
    "Repro: On\n";

}  // namespace

// Each call builds a new string, so a caller may edit the result without changing the default.
std::string GetDefaultFooter() { return kFooter; }

std::string GetDefaultHeader() { return kHeader; }

// The first piece is made a std::string because two character arrays cannot be added with +. The
// pieces are joined with nothing between them; a separator would break the SET MAIL line in two.
std::string GetDefaultWelcome() { return std::string(kWelcomeFirst) + kWelcomeSecond; }
