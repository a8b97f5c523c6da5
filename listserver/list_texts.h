// The list's header and footer texts around a posting, added so that every member can read them
// and the posting itself stays whole, whatever its MIME form:
//   - no Content-Type, or text/plain in 7bit, 8bit or binary: the texts are pasted around the
//     body (header, line end, body, line end, footer; an empty text adds neither itself nor its
//     line end, so with both empty the body goes out byte for byte), when the texts fit the
//     posting's charset (ASCII texts and any charset that holds ASCII, or UTF-8 texts and a UTF-8
//     posting; a posting without a charset is us-ascii);
//   - text/plain in base64 or quoted-printable: the body is decoded, the texts are added around
//     the decoded text (with its line ends), and the result is encoded again the same way, when
//     the texts fit the posting's charset;
//   - anything else (multipart of any kind, a signed or encrypted message, a single part that is
//     not plain text, a text whose charset the texts do not fit, an encoded text whose encoding
//     is not clean): the posting becomes the middle part of a multipart/mixed, between the header
//     and footer as text/plain parts of their own; its Content-* fields move with it into that
//     part and its body is not touched (a signature over it stays valid).
// The texts carry no charset of their own: an ASCII text is labelled us-ascii; one with 8-bit
// bytes is labelled utf-8 when it is well-formed UTF-8 and unknown-8bit (RFC 1428) otherwise,
// and sent quoted-printable. An empty header or footer adds no part; when both are empty a
// posting that is not plain text is left as it is.
//
// Nothing here fails or logs. A joiner is made once per message and used by one thread; Join may
// be called for each member with that member's texts.
#pragma once

#include <string>
#include <vector>

#include "mailformat/header.h"

class CListTextJoiner {
 public:
  // Reads the posting's top-level entity (its fields and body as they are now).
  explicit CListTextJoiner(const merrowtide::mail::MailMessage& message);

  // Sets message's MIME fields and body: the posting read at construction with header and footer
  // added as the rules above say. message is the one the joiner was made from, maybe after an
  // earlier Join; its other fields are left as they are.
  void Join(merrowtide::mail::MailMessage& message, const std::string& header, const std::string& footer) const;

  // How the texts join this posting.
  enum class Form { Plain, EncodedText, Wrapped };
  Form GetForm() const { return m_form; }

 private:
  bool TextsFit(const std::string& header, const std::string& footer) const;
  void JoinEncoded(merrowtide::mail::MailMessage& message, const std::string& header, const std::string& footer) const;
  void Wrap(merrowtide::mail::MailMessage& message, const std::string& header, const std::string& footer) const;

  Form m_form = Form::Plain;
  std::string m_body;                     // the body as read
  std::vector<std::string> m_mimeFields;  // its Content-* and MIME-Version fields, in order
  std::string m_decoded;   // EncodedText: the decoded body
  std::string m_encoding;  // EncodedText: "base64" or "quoted-printable"
  std::string m_charset;   // Plain, EncodedText: the posting's charset, lower case
  std::string m_boundary;  // a boundary that no line of the body begins with, for wrapping
};

// True when the message is plain text as the digests paste it: no Content-Type, or text/plain
// in 7bit, 8bit or binary.
bool IsPlainTextMessage(const merrowtide::mail::MailMessage& message);

// A text/plain part holding text (us-ascii 7bit, or quoted-printable utf-8 or unknown-8bit),
// shown inline.
std::vector<std::string> TextPartFields(const std::string& text);
std::string TextPartBody(const std::string& text);

// A fresh multipart boundary of the system's form ("===<random signed number>Merrowtide===") that
// no line of text begins with.
std::string NewBoundary(const std::string& text);

// True for a MIME field of a message: Content-* or MIME-Version ("Name: value").
bool IsMimeField(const std::string& field);
// The message's MIME fields, removed from it, in message order.
std::vector<std::string> TakeMimeFields(merrowtide::mail::MailMessage& message);
