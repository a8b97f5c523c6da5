// Digests: a list's postings collected into one message for the members whose DIGEST is set.
// After a list's single messages, the send thread calls SendDigest; it decides by the list's
// DIGESTTYPE whether a digest is due ("H" every D_THRESH hours, "M" every D_THRESH messages, "S"
// when the collected text reaches D_THRESH characters; upper case only, anything else makes
// none), builds it with BuildDigest and sends it through the list fan-out. The history command
// builds its reply with BuildDigest as well.
//
// A digest has the list address as From, Reply-To and To whatever the list mail settings say, a
// table of contents (one line per message) and the messages one after the other, each under its
// number with its From, To, Subject and Date. Subjects and bodies are copied as data, never read
// as formats. When every message is plain ASCII text (list_texts.h) the digest is one text/plain
// body; otherwise it is a multipart/mixed of the table of contents and a multipart/digest that
// holds each message whole (its MIME fields and body untouched), so encoded and multipart
// postings, and 8-bit ones in their own charset, stay readable. The list's header and footer join
// a digest as they join a posting.
//
// Delivery guarantees: the marks (DHMP, DIGEST_VOL, DIGESTSENT) of the caller's copy move only
// after the digest went out, so a digest that cannot be sent for now (no server, a 4xx reply, a
// dropped connection) is built again, with the same volume and messages, at the next pass. Its
// fan-out records its progress in the file of CSendProgress for the area id negated (so it never
// meets the single messages' file of the list), and goes on after the last member it finished:
// each member gets a digest once. A digest that went out before its marks reached the database
// (the process was killed in between) is found in that file and not sent again.
//
// Failures: BuildDigest returns FALSE when a message cannot be read, when shutdown was asked for,
// or when nothing was collected; the list copy and the message are then unchanged. A list
// without member rows uses its digest up without sending it, as nobody misses it; members that
// cannot be read (the database failed) leave it for the next pass. A digest the server refuses
// for good is tried kMaxRefusedPasses passes, then taken as sent (send_processor.h).
#pragma once

#include <cstdint>
#include <vector>

#include "datastore/listrecords.h"
#include "listserver/runtime.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"

// Builds a digest of the messages ids (in the given order) of list's area into digest, unless the
// runtime's stop signal is set before it is done. With
// setSubject the digest gets the subject "<NAME> Digest, Volume <DIGEST_VOL>" and DIGEST_VOL
// grows by one; with overrideThreshold every given message is collected whatever the list's
// digest type and threshold. With mostText above 0, collecting stops before the message that
// would take the collected text past that many characters (the first message is always taken),
// and the table of contents says how many of the messages were left out. On TRUE, DHMP of the
// copy is the largest id collected.
BOOL BuildDigest(const std::vector<int32_t>& ids, CListRecord& list, merrowtide::mail::MailMessage& digest,
                 BOOL setSubject, BOOL overrideThreshold, const ListServerRuntime& runtime, size_t mostText = 0);

// Sends the list's digest when one is due; the marks move in list, which the caller writes back.
// true when its fan-out gave way with members left (the caller comes back to the list soon).
bool SendDigest(CListRecord& list, const ListServerRuntime& runtime);
