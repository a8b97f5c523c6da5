// The list server's settings: one CListSettings for the whole program, defined with the
// application (list_server_app.cpp). It locks itself and follows the registry (datastore/
// settings.h), and every layer of the list server reads it, as every layer writes to the log: a
// service of the process, like the log and the database manager, not part of the runtime the
// application hands to its workers (runtime.h).
#pragma once

#include "datastore/settings.h"

extern CListSettings g_Settings;
