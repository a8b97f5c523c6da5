#include "listserver/control_thread.h"

#include <ctime>
#include <map>
#include <vector>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/commands.h"
#include "listserver/list_mail.h"
#include "listserver/request_files.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "listserver/store_outage.h"
#include "listserver/templates.h"
#include "mailformat/header.h"
#include "mailformat/lines.h"
#include "platform/base/ascii.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::TrimBlanks;
using merrowtide::mail::MailMessage;

struct Keyword {
  std::string_view text;
  size_t argumentFrom;  // npos: the keyword takes no argument
  ControlVerb verb;
  BOOL value;
};

// In the order of comparison: the first keyword that begins the line decides.
constexpr Keyword kKeywords[] = {
    {"confirm", 8, ControlVerb::Confirm, FALSE},
    {"subscribe", 9, ControlVerb::Subscribe, FALSE},
    {"signoff", 7, ControlVerb::Unsubscribe, FALSE},
    {"unsubscribe", 11, ControlVerb::Unsubscribe, FALSE},
    {"review", 6, ControlVerb::Review, FALSE},
    {"query", 5, ControlVerb::Query, FALSE},
    {"set nomail", 10, ControlVerb::SetMail, TRUE},
    {"set mail", 8, ControlVerb::SetMail, FALSE},
    {"set conceal", 11, ControlVerb::SetConceal, TRUE},
    {"set noconceal", 13, ControlVerb::SetConceal, FALSE},
    {"set norepro", 11, ControlVerb::SetRepro, FALSE},
    {"set repro", 9, ControlVerb::SetRepro, TRUE},
    {"set digest", 10, ControlVerb::SetDigest, TRUE},
    {"set nodigest", 12, ControlVerb::SetDigest, FALSE},
    {"set ack", 7, ControlVerb::SetAck, TRUE},
    {"set noack", 9, ControlVerb::SetAck, FALSE},
    {"history", 7, ControlVerb::History, FALSE},
    {"quit", std::string_view::npos, ControlVerb::Quit, FALSE},
    {"help", std::string_view::npos, ControlVerb::Help, FALSE},
    {"get", 4, ControlVerb::Get, FALSE},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The store's outages as this thread meets them (one log line each way).
CStoreOutage g_outage("Control Thread");

// The reply to a message without a valid command (file only, no subject), and its count.
void AnswerEmptyMessage(const std::string& sender) {
  CMessageText loaded;
  if (LoadTemplate(kEmptyControlMessage, loaded) && loaded.GetLength() > 0) {
    MailMessage reply = MakeReply(sender.c_str(), nullptr);
    reply.body = ExpandTemplate(loaded.ToString().c_str(), nullptr, nullptr, sender.c_str(), nullptr,
                                          sender.c_str(), TRUE, TRUE);
    (void)SendReply(reply);  // a failed send is logged there
  }
  UpdateStatistics(nullptr, STAT_TOTALINCOMING);
  Log("Empty or unuseable control information sent to control address from %s", sender.c_str());
}

// Carries out one parsed command line. Done: it counts as a valid command; NotFound: it does not;
// StoreFailed: nothing was carried out, the message waits for the store.
CommandResult RunCommand(const ControlLine& line, const MailMessage& message, const std::string& sender,
                         const ListServerRuntime& runtime) {
  // Most commands count whatever they found; a bare line only when a request file was sent.
  auto counted = [](CommandResult r) { return r == CommandResult::StoreFailed ? r : CommandResult::Done; };
  switch (line.verb) {
    case ControlVerb::Confirm: return counted(HandleConfirm(message, line.argument, sender));
    case ControlVerb::Subscribe:
    case ControlVerb::Unsubscribe: {
      SubscribeArgument split = SplitSubscribeArgument(line.argument, sender);
      return counted(HandleSubscribe(message, split.listName, split.address,
                                     line.verb == ControlVerb::Subscribe ? ACTION_SUBSCRIBE : ACTION_UNSUBSCRIBE,
                                     FALSE, split.otherAddress));
    }
    case ControlVerb::Review: return counted(HandleReview(message, line.argument, sender));
    case ControlVerb::Query: return counted(HandleQuery(message, line.argument, sender));
    case ControlVerb::SetMail: return counted(HandleSetMail(message, line.argument, line.value, sender));
    case ControlVerb::SetConceal: return counted(HandleSetConceal(message, line.argument, line.value, sender));
    case ControlVerb::SetRepro: return counted(HandleSetRepro(message, line.argument, line.value, sender));
    case ControlVerb::SetDigest: return counted(HandleSetDigest(message, line.argument, line.value, sender));
    case ControlVerb::SetAck: return counted(HandleSetAck(message, line.argument, line.value, sender));
    case ControlVerb::History: return counted(HandleHistory(message, line.argument, sender, runtime));
    case ControlVerb::Help: HandleHelp(message, sender); return CommandResult::Done;
    case ControlVerb::Get: return counted(HandleGet(message, line.argument, sender));
    case ControlVerb::BareLine: return HandleGet(message, line.argument, sender);
    case ControlVerb::Quit:
    case ControlVerb::None: return CommandResult::NotFound;
  }
  return CommandResult::NotFound;
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace


const char* ToString(ControlVerb verb) {
  switch (verb) {
    case ControlVerb::Confirm: return "confirm";
    case ControlVerb::Subscribe: return "subscribe";
    case ControlVerb::Unsubscribe: return "unsubscribe";
    case ControlVerb::Review: return "review";
    case ControlVerb::Query: return "query";
    case ControlVerb::SetMail: return "set mail";
    case ControlVerb::SetConceal: return "set conceal";
    case ControlVerb::SetRepro: return "set repro";
    case ControlVerb::SetDigest: return "set digest";
    case ControlVerb::SetAck: return "set ack";
    case ControlVerb::History: return "history";
    case ControlVerb::Quit: return "quit";
    case ControlVerb::Help: return "help";
    case ControlVerb::Get: return "get";
    case ControlVerb::BareLine: return "bare line";
    case ControlVerb::None: return "none";
  }
  return "?";
}


ControlLine ParseControlLine(std::string_view raw) {
  size_t start = 0;
  while (start < raw.size() && raw[start] == '>') ++start;
  const std::string line = AsciiLower(TrimBlanks(raw.substr(start)));
  ControlLine parsed;
  if (line.empty()) return parsed;
  for (const Keyword& k : kKeywords) {
    if (line.compare(0, k.text.size(), k.text) != 0) continue;
    parsed.verb = k.verb;
    parsed.value = k.value;
    if (k.argumentFrom != std::string_view::npos && k.argumentFrom < line.size())
      parsed.argument = line.substr(k.argumentFrom);
    return parsed;
  }
  parsed.verb = ControlVerb::BareLine;
  parsed.argument = line;
  return parsed;
}

SubscribeArgument SplitSubscribeArgument(const std::string& argument, const std::string& sender) {
  SubscribeArgument split;
  size_t b = 0;
  while (b < argument.size() && IsBlank(argument[b])) ++b;
  split.listName = argument.substr(b);
  split.address = sender;
  size_t blank = 0;
  while (blank < split.listName.size() && !IsBlank(split.listName[blank])) ++blank;
  if (blank > 0 && blank < split.listName.size()) {
    std::string rest = split.listName.substr(blank);
    split.listName.resize(blank);
    size_t r = 0;
    while (r < rest.size() && IsBlank(rest[r])) ++r;
    rest.erase(0, r);
    const size_t at = rest.find('@');
    if (at != std::string::npos && at > 0) split.address = rest;
  }
  split.otherAddress = merrowtide::base::EqualsNoCase(split.address, sender) ? FALSE : TRUE;
  return split;
}

BOOL DispatchControlMessage(const CMessageText& text, const ListServerRuntime& runtime, ControlProgress* progress) {
  const std::string data = text.ToString();
  const MailMessage message = merrowtide::mail::ParseMessage(data);
  const int lines = merrowtide::mail::CountLines(message.body);
  const std::string sender = GetSenderAddress(message, TRUE);

  // A bounce, a sender without an address, or one that is not exactly one plain address (a list
  // "a@x;b@y", a line end): nothing is answered.
  if (sender.find("mailer-daemon") != std::string::npos || sender.find('@') == std::string::npos ||
      !IsValidAddress(sender.c_str())) {
    Log("Message from invalid return address %s was received at %s.  Message is ignored!", ForLog(sender).c_str(),
        g_Settings.GetControlUserName().c_str());
    return TRUE;
  }
  if (HasOwnXLoop(message)) {
    Log("X-Loop header found in message from %s to %s.  Message loop detected!", sender.c_str(),
        g_Settings.GetControlUserName().c_str());
    return TRUE;
  }
  const std::string automatic = AutomaticMessageReason(message);
  if (!automatic.empty()) {
    Log("Automatic message (%s) from %s to %s.  It is not answered.", automatic.c_str(), sender.c_str(),
        g_Settings.GetControlUserName().c_str());
    return TRUE;
  }
  Log("Received message from %s to %s with %d lines.", sender.c_str(), GetControlAddress().c_str(), lines);
  if (IsFromOurselves(sender.c_str())) return TRUE;

  // One pass over the body's complete lines (a last line without its line end is no line), from
  // where an earlier attempt stopped.
  ControlProgress local;
  ControlProgress& done = progress != nullptr ? *progress : local;
  int& commands = done.commands;
  const std::string& body = message.body;
  size_t pos = 0;
  for (int n = 1; n <= lines; ++n) {
    const size_t end = body.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string_view raw(body.data() + pos, end - pos);
    pos = end + 1;
    const ControlLine line = ParseControlLine(raw);
    if (line.verb == ControlVerb::None) continue;
    if (line.verb == ControlVerb::Quit) return TRUE;
    if (n <= done.lines) continue;  // carried out in an earlier attempt
    const CommandResult result = RunCommand(line, message, sender, runtime);
    if (result == CommandResult::StoreFailed) return FALSE;
    done.lines = n;
    if (result == CommandResult::Done) {
      if (++commands >= kMaxCommandsPerMessage && n < lines) {
        Log("Control message from %s: only its first %d commands are carried out; the rest of it is ignored",
            sender.c_str(), kMaxCommandsPerMessage);
        return TRUE;
      }
    }
  }
  if (commands == 0) AnswerEmptyMessage(sender);
  return TRUE;
}

void RunControlPass(ControlMailboxMemory& memory, const ListServerRuntime& runtime) {
  std::string account = TrimBlanks(g_Settings.GetControlPopName());
  if (account.empty()) account = g_Settings.GetControlUserName();
  CLoggingPop3Client client;
  client.SetStopEvent(runtime.StopEvent());
  if (!client.Connect(g_Settings.GetPOP3Server(), account, g_Settings.GetControlPassword(), false)) return;

  const int count = client.Stat();
  std::map<int, std::string> uids;
  if (count > 0) uids = ReadUniqueIds(client);
  if (!client.IsConnected()) return;

  // What the memory says of messages no longer in the mailbox is of no use any more. (Only with a
  // full listing: without one nothing can be told.)
  const bool statAnswered = client.LastReply().rfind("+OK", 0) == 0 || !uids.empty();
  if (!uids.empty() || (count == 0 && statAnswered)) {
    std::set<std::string> present;
    for (const auto& [n, uid] : uids) present.insert(uid);
    std::erase_if(memory.unretrievable, [&](const std::string& uid) { return present.count(uid) == 0; });
    std::erase_if(memory.dispatched, [&](const std::string& uid) { return present.count(uid) == 0; });
    std::erase_if(memory.unfinished, [&](const auto& e) { return present.count(e.first) == 0; });
  }

  for (int n = 1; n <= count && client.IsConnected(); ++n) {
    // Messages not reached stay in the mailbox: nothing is lost by stopping here.
    if (runtime.WaitForShutdown(0)) break;
    const auto found = uids.find(n);
    const std::string uid = found != uids.end() ? found->second : std::string();

    if (!uid.empty() && memory.dispatched.count(uid) != 0) {
      // Handled in a pass whose deletion was never committed: delete it, do not answer it again.
      (void)client.Delete(n);  // a failure shows at the next pass, which tries again
      continue;
    }

    CMessageText text;
    if (!client.Retrieve(n, &text)) {
      // The client has logged why. The message stays, whatever the reason: it is reported once
      // (without a unique id it cannot be recognised, and is reported at every pass).
      if (uid.empty() || memory.unretrievable.insert(uid).second)
        Log("Control message %d could not be retrieved.  It stays in the mailbox.", n);
      continue;
    }
    if (!uid.empty()) memory.unretrievable.erase(uid);
    ControlProgress progress;
    if (!uid.empty() && memory.unfinished.count(uid) != 0) progress = memory.unfinished[uid];
    if (!DispatchControlMessage(text, runtime, &progress)) {
      // The store failed: this message and the rest wait until it works again.
      g_outage.Failed("a command of control message " + std::to_string(n));
      if (!uid.empty()) memory.unfinished[uid] = progress;
      break;
    }
    if (progress.commands > 0) g_outage.Worked();
    if (!uid.empty()) {
      memory.dispatched.insert(uid);
      memory.unfinished.erase(uid);
    }
    (void)client.Delete(n);  // not deleted: recognised by its id at the next pass
  }
  client.Quit();  // makes the deletions final
}

unsigned ControlThreadProc(const ListServerRuntime& runtime) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  ReloadRequestFiles();
  int64_t nextReload = Now() + kRequestFileReloadSeconds;
  ControlMailboxMemory memory;
  for (;;) {
    if (Now() > nextReload) {
      ReloadRequestFiles();
      nextReload = Now() + kRequestFileReloadSeconds;
    }
    RunControlPass(memory, runtime);
    if (runtime.WaitForShutdown(runtime.Intervals().controlWait)) break;
  }
  return 0;
}
