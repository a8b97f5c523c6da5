// The four worker threads of the list server and their starters. Each starter reads its interval
// from the settings once into the runtime (the first three raised to 10 seconds when lower), then
// starts its thread through the runtime's thread registry under its name, handing it the runtime;
// FALSE when the thread could not be created.
//
// What each thread does so far: the control-message thread answers the commands of the control
// mailbox (control_thread.h); the maintenance thread wakes every five minutes, refreshes the
// list cache and does the hourly housekeeping (maintenance.h); the list send processor
// distributes the postings (send_processor.h); the list POP
// processor reads the lists' mailboxes (pop_processor.h).
#pragma once

#include "listserver/runtime.h"
#include "platform/base/windows_types.h"

BOOL StartControlThread(ListServerRuntime& runtime);
BOOL StartListPopProcessor(ListServerRuntime& runtime);
BOOL StartListSendProcessor(ListServerRuntime& runtime);
BOOL StartMaintenanceThread(ListServerRuntime& runtime);
