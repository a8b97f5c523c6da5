// CSendMail: the SendMail class. Stateless: each call reads the server (from the registry or its
// argument), connects, sends one message and quits.
//
// The envelope takes the bracketed address of each "Name <address>" value, while the headers keep
// the whole text; from, to and subject that hold CR or LF, and envelope addresses that are not
// e-mail addresses (a ">", blanks, control characters), are refused before anything is sent, so
// no caller can add header lines, SMTP commands or parameters. The message goes out as given,
// byte for byte apart from line ends and dot-stuffing. Dates are RFC 822 dates with English names in
// GMT, whatever the locale.
//
// Threads: apartment model; calls hold nothing between them.
#pragma once

#include <string>

#include "interfaces/send_mail.h"

namespace merrowtide::sendmail {

com::ModuleCount& Module();

// The envelope form of a sender or of a ";"-separated recipient list: each entry that holds
// "<...>" becomes what the brackets hold.
std::string EnvelopeAddresses(const std::string& text);

class CSendMail : public com::Object<CSendMail, ISendMail2, ISupportErrorInfo> {
 public:
  CSendMail() = default;

  MT_IMPLEMENT_DISPATCH(ISendMail2)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT SendMail(const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& body, VARIANT_BOOL* sent) override;
  HRESULT SendMailRaw(const std::string& from, const std::string& to, const std::string& body,
                      VARIANT_BOOL* sent) override;
  HRESULT SendMailEx(const std::string& from, const std::string& to, const std::string& body,
                     const std::string& server, VARIANT_BOOL* sent) override;

 private:
  HRESULT Deliver(const std::string& server, const std::string& from, const std::string& to,
                  const std::string& message, VARIANT_BOOL* sent);

  com::ModuleCount::Guard module_{&Module()};
};

}  // namespace merrowtide::sendmail
