// The four worker threads of the list server and their starters. Each starter reads its interval
// from the settings once (the first three raised to 10 seconds when lower), then starts its thread
// through the thread registry under its name; FALSE when the thread could not be created.
//
// What each thread does so far: the control-message thread answers the commands of the control
// mailbox (control_thread.h); the maintenance thread wakes every five minutes, refreshes the
// list cache and does the hourly housekeeping (maintenance.h); the list send processor
// distributes the postings (send_processor.h); the list POP
// processor reads the lists' mailboxes (pop_processor.h).
#pragma once

#include "platform/base/windows_types.h"

BOOL StartControlThread();
BOOL StartListPopProcessor();
BOOL StartListSendProcessor();
BOOL StartMaintenanceThread();
