// The list send processor: the worker thread "List Send Processor", which distributes the
// postings stored in each list's message area. Each pass walks a snapshot of the list cache;
// for each list it sends the messages above the list's send mark (LHMP), at most 20 ids a pass,
// and then writes the marks back into a fresh copy of the list.
//
// The fan-out of each message to the members, its delivery guarantees and its progress file are
// in fan_out.h.
#pragma once

#include "datastore/listrecords.h"
#include "listserver/runtime.h"

// The thread body.
unsigned ListSendThreadProc(const ListServerRuntime& runtime);
// Distributes the list's new messages and advances LHMP in the copy. true when a fan-out gave way
// with members left (the caller comes back to the list soon).
bool SendNewMessages(CListRecord& list, const ListServerRuntime& runtime);
