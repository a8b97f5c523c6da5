// The list server's mail helpers, which every worker that answers or reads mail shares: sending
// one message or a reply from the control address, reading who a message is from and whether it
// is automatic mail or our own, and the unique ids of a POP3 mailbox.
//
// Replies to an address taken from mail go to exactly that one address: SendReply refuses (and
// logs) an addressee that fails IsValidAddress, so a From such as "a@x;b@y" or one holding a
// line end gets no mail at all. SendSingleMessage itself still takes a ';'-separated list, for
// configured addresses (a list's moderators).
//
// Failures: a failed send is logged once by SendSingleMessage with its reason and its SMTP error
// code is returned; nothing is retried.
//
// Threads: no state between calls; any worker may call any of these at the same time.
#pragma once

#include <map>
#include <string>

#include "listserver/runtime.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"

// Sends one message over a connection of its own to the configured SMTP server. to may hold
// several addresses separated by ';'. 0 on success (one outgoing message counted for all lists),
// else the SMTP client's error code (SmtpError), after the log line "Unable to send message. ...".
int SendSingleMessage(const char* from, const char* to, const char* text);

// The current time as an RFC 822 date, "Mon, 05 Jan 1998 10:20:30 GMT" (English names whatever
// the locale): the Date of every message the list server writes.
std::string CurrentDate();

// A reply as the list server composes it: From and X-Loop the control address, To the addressee,
// Date now, and Subject when subject is not null.
merrowtide::mail::MailMessage MakeReply(const char* to, const char* subject);
// Sends a reply made by MakeReply (fields may have been added) from the control address to its
// "To", which must be one address that passes IsValidAddress: otherwise nothing is sent, the
// log line names the address as an invalid return address, and SMTP_ERR_BADRECIPIENT is returned.
int SendReply(const merrowtide::mail::MailMessage& reply);

// The bare address of the message's last "From" (no other field counts), lower-cased when asked,
// without blanks at either end.
std::string GetSenderAddress(const merrowtide::mail::MailMessage& message, BOOL lowerCase);
// The message's last "X-Loop", without blanks at either end, is the control address (ignoring
// case).
BOOL HasOwnXLoop(const merrowtide::mail::MailMessage& message);
// Why the message is automatic mail that is neither distributed nor answered, so that no loop
// with an auto-responder or a bounce can start: "Auto-Submitted: <value>" for any value but "no"
// (RFC 3834), "Precedence: <value>" for bulk, junk or list, "a null envelope sender" for
// "Return-Path: <>" or "X-KVSMTP-Originator: <>" (our mail server's record of the
// envelope sender), "a delivery report" for multipart/report (RFC 6522) or
// message/delivery-status; "" for any other message.
std::string AutomaticMessageReason(const merrowtide::mail::MailMessage& message);
// The address is the control address or the address of a cached list (ignoring case); logs which.
BOOL IsFromOurselves(const char* address);
// One plain address: not empty, exactly one '@' with text on both sides, no control character
// (below 0x20, or 0x7f) and none of "!() /<>,;:\[]". So a ';'-separated list, an address in angle
// brackets or one holding a line end is refused.
BOOL IsValidAddress(const char* address);
// TRUE when text holds at least one character of set.
BOOL ContainsAnyOf(const char* text, const char* set);

// The unique ids of the mailbox's messages by number (RFC 1939 UIDL); empty when the server has
// none to give (a pass then works without them). Both mailbox readers use it.
std::map<int, std::string> ReadUniqueIds(CLoggingPop3Client& client);
