// The digest builder that the history command collects a member's requested messages with. It
// reads each message through the database proxy and writes the digest form: a header naming the
// list address, a table of contents (one line per message) and the messages one after the other,
// each under its number with its From, To, Subject and Date. Subjects and bodies are copied as
// data, never read as formats.
//
// Failures: FALSE when a message cannot be read, when shutdown was asked for, or when nothing was
// collected; the list copy and the message are then unchanged. Nothing is logged here.
#pragma once

#include <cstdint>
#include <vector>

#include "datastore/listrecords.h"
#include "datastore/message.h"
#include "listserver/win_bool.h"

// Builds a digest of the messages ids (in the given order) of list's area into digest. With
// setSubject the digest gets the subject "<NAME> Digest, Volume <DIGEST_VOL>" and DIGEST_VOL
// grows by one; with overrideThreshold every given message is collected whatever the list's
// digest type and threshold. On TRUE, DHMP of the copy is the largest id collected.
BOOL BuildDigest(const std::vector<int32_t>& ids, CListRecord& list, CMessageRecord& digest, BOOL setSubject,
                 BOOL overrideThreshold);
