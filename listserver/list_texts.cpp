#include "listserver/list_texts.h"

#include <cstdint>
#include <ctime>

#include "mailformat/header.h"
#include "mailformat/mime.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"

namespace {

namespace mail = merrowtide::mail;

// The text with each LF that has no CR before it turned into CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// An encoding that leaves text as it is (RFC 2045 6.2).
bool IsIdentity(const std::string& encoding) {
  return encoding == "7bit" || encoding == "8bit" || encoding == "binary";
}

}  // namespace

bool IsMimeField(const std::string& field) {
  const size_t colon = field.find(':');
  const std::string_view name = std::string_view(field).substr(0, colon == std::string::npos ? 0 : colon);
  return merrowtide::base::EqualsNoCase(name, "MIME-Version") ||
         (name.size() > 8 && merrowtide::base::EqualsNoCase(name.substr(0, 8), "Content-"));
}

std::vector<std::string> TakeMimeFields(mail::MailMessage& message) {
  std::vector<std::string> taken;
  std::vector<std::string> kept;
  for (std::string& field : message.fields)
    (IsMimeField(field) ? taken : kept).push_back(std::move(field));
  message.fields = std::move(kept);
  return taken;
}

bool IsPlainTextMessage(const mail::MailMessage& message) {
  const mail::ContentType type = mail::ParseContentType(message.Field("Content-Type"));
  const std::string encoding = mail::ParseTransferEncoding(message.Field("Content-Transfer-Encoding"));
  return type.Is("text", "plain") && IsIdentity(encoding);
}

std::vector<std::string> TextPartFields(const std::string& text) {
  if (mail::IsAscii(text))
    return {"Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit",
            "Content-Disposition: inline"};
  return {std::string("Content-Type: text/plain; charset=\"") + (mail::IsUtf8(text) ? "utf-8" : "unknown-8bit") + "\"",
          "Content-Transfer-Encoding: quoted-printable", "Content-Disposition: inline"};
}

std::string TextPartBody(const std::string& text) {
  return mail::IsAscii(text) ? text : mail::EncodeQuotedPrintable(text);
}

std::string NewBoundary(const std::string& text) {
  for (int32_t attempt = 0;; ++attempt) {
    int32_t n = 0;
    // Without a random source the time, then the next numbers, stand in.
    if (!RandomBytes(&n, sizeof n)) n = static_cast<int32_t>(::time(nullptr)) + attempt;
    const std::string boundary = "===" + std::to_string(n) + "Merrowtide===";
    if (!mail::HoldsBoundary(text, boundary)) return boundary;
  }
}

CListTextJoiner::CListTextJoiner(const mail::MailMessage& message) : m_body(message.body) {
  for (const std::string& field : message.fields)
    if (IsMimeField(field)) m_mimeFields.push_back(field);
  // Any form is wrapped when the texts do not fit it.
  m_boundary = NewBoundary(m_body);
  const mail::ContentType type = mail::ParseContentType(message.Field("Content-Type"));
  const std::string encoding = mail::ParseTransferEncoding(message.Field("Content-Transfer-Encoding"));
  if (type.Is("text", "plain")) {
    if (IsIdentity(encoding)) {
      m_form = Form::Plain;
      m_charset = type.Charset();
      return;
    }
    const bool clean = encoding == "base64"             ? mail::DecodeBase64(m_body, &m_decoded)
                       : encoding == "quoted-printable" ? mail::DecodeQuotedPrintable(m_body, &m_decoded)
                                                        : false;
    if (clean) {
      m_form = Form::EncodedText;
      m_encoding = encoding;
      m_charset = type.Charset();
      return;
    }
    m_decoded.clear();
  }
  m_form = Form::Wrapped;
}

bool CListTextJoiner::TextsFit(const std::string& header, const std::string& footer) const {
  const std::string both = header + footer;
  if (mail::IsAscii(both)) return mail::IsAsciiCompatibleCharset(m_charset);
  return mail::IsUtf8(both) && (m_charset == "utf-8" || m_charset == "utf8");
}

void CListTextJoiner::Join(mail::MailMessage& message, const std::string& header, const std::string& footer) const {
  const bool joined = (header.empty() && footer.empty()) || (m_form != Form::Wrapped && TextsFit(header, footer));
  if (!joined) {
    (void)TakeMimeFields(message);
    Wrap(message, header, footer);
    return;
  }
  // Another member's copy may have been wrapped: the posting's own MIME fields come back (where
  // they still are, they stay in their places).
  std::vector<std::string> current;
  for (const std::string& field : message.fields)
    if (IsMimeField(field)) current.push_back(field);
  if (current != m_mimeFields) {
    (void)TakeMimeFields(message);
    message.fields.insert(message.fields.end(), m_mimeFields.begin(), m_mimeFields.end());
  }
  if (m_form == Form::EncodedText && !(header.empty() && footer.empty())) {
    JoinEncoded(message, header, footer);
    return;
  }
  // Only the texts and their line ends are added: without them the body goes out as it came.
  std::string body;
  body.reserve(header.size() + m_body.size() + footer.size() + 4);
  if (!header.empty()) body += header + "\r\n";
  body += m_body;
  if (!footer.empty()) body += "\r\n" + footer;
  message.body = std::move(body);
}

void CListTextJoiner::JoinEncoded(mail::MailMessage& message, const std::string& header,
                                  const std::string& footer) const {
  // The texts take the decoded text's line ends: CR LF when it has them (the canonical form of
  // text in base64), LF otherwise.
  const bool crlf = m_decoded.find("\r\n") != std::string::npos;
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string text;
  if (!header.empty()) text += (crlf ? WithCrLf(header) : header) + eol;
  text += m_decoded;
  if (!footer.empty()) text += eol + (crlf ? WithCrLf(footer) : footer);
  message.body =
      m_encoding == "base64" ? mail::EncodeBase64(text) : mail::EncodeQuotedPrintable(text);
}

void CListTextJoiner::Wrap(mail::MailMessage& message, const std::string& header, const std::string& footer) const {
  // A text that happens to hold the boundary gets a longer one; the body holds no line that
  // begins with the shorter one, so none with the longer one either.
  std::string boundary = m_boundary;
  while (mail::HoldsBoundary(header, boundary) || mail::HoldsBoundary(footer, boundary)) boundary += "_";

  // The posting's MIME fields go with its body into the middle part.
  std::vector<std::string> inner;
  for (const std::string& field : m_mimeFields)
    if (!mail::FieldNameIs(field, "MIME-Version")) inner.push_back(field);
  std::vector<mail::MimePart> parts;
  if (!header.empty()) parts.push_back({TextPartFields(header), TextPartBody(header)});
  parts.push_back({inner, m_body});
  if (!footer.empty()) parts.push_back({TextPartFields(footer), TextPartBody(footer)});

  message.AddField("MIME-Version", "1.0");
  message.AddField("Content-Type", ("multipart/mixed; boundary=\"" + boundary + "\"").c_str());
  // A multipart may only say 7bit, 8bit or binary: it says what its posting part needs.
  std::string encoding;
  for (const std::string& field : inner)
    if (mail::FieldNameIs(field, "Content-Transfer-Encoding"))
      encoding = mail::ParseTransferEncoding(field.substr(field.find(':') + 1));
  // A posting that names no encoding but has 8-bit bytes (sent unlabelled) is 8bit all the same.
  if (encoding.empty() && !mail::IsAscii(m_body)) encoding = "8bit";
  if (encoding == "8bit" || encoding == "binary") message.AddField("Content-Transfer-Encoding", encoding.c_str());
  message.body = mail::BuildMultipartBody(parts, boundary);
}
