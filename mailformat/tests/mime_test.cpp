// MIME: content types, the two transfer encodings both ways and multipart bodies, each checked
// against Python's email package (and its base64 and quopri modules) as the independent reader
// and writer.
#include "mailformat/mime.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/process.h"

namespace mail = merrowtide::mail;

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Runs a Python script with hex arguments; its output lines, each decoded from hex.
std::vector<std::string> Python(const char* script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  for (const std::string& a : args) argv.push_back(Hex(a));
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, false);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) lines.push_back(Unhex(line));
  return lines;
}

// Texts that meet every rule of the encoders: blanks at line ends, "=", long lines, CR, NUL,
// 8-bit bytes, lines of exactly the encoded width, no final line end.
std::vector<std::string> Samples() {
  std::vector<std::string> samples = {
      "",
      "plain ASCII text\n",
      "trailing blank \nand tab\t\nend",
      "a = b == c\n=\n=41\n",
      std::string(75, 'x') + "\n" + std::string(76, 'y') + "\n" + std::string(77, 'z') + "\n" + std::string(300, 'w'),
      std::string(74, 'x') + " =\n",
      "crlf line\r\nlone cr\r here\n",
      std::string("nul \0 byte\n", 11),
      "caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac\n",
      "latin-1 \xe9\xe8\xff\n",
      ".\n..leading dots\nFrom the start\n",
      "\n\n\n",
  };
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  samples.push_back(all + all);
  return samples;
}

}  // namespace

TEST(Mime, ContentTypesReadAsPythonReadsThem) {
  const std::vector<std::string> values = {
      "text/plain",
      "Text/HTML; Charset=\"ISO-8859-1\"",
      "multipart/alternative; boundary=\"==abc; def==\"",
      "multipart/signed; micalg=pgp-sha256;\tprotocol=\"application/pgp-signature\"; boundary=sig42",
      "text/plain; charset=\"quoted \\\"inner\\\" text\"",
      "garbage",
      "",
      "application/octet-stream; name=report.pdf",
  };
  constexpr char kPy[] = R"PY(
import sys
from email.message import Message
for a in sys.argv[1:]:
    m = Message()
    v = bytes.fromhex(a).decode('latin-1')
    if v:
        m['Content-Type'] = v
    out = [m.get_content_type(), str(m.get_param('charset') or ''), str(m.get_param('boundary') or ''),
           str(m.get_param('protocol') or '')]
    print('|'.join(out).encode('latin-1').hex())
)PY";
  const std::vector<std::string> expected = Python(kPy, values);
  ASSERT_EQ(expected.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const mail::ContentType type = mail::ParseContentType(values[i]);
    const std::string ours = type.type + "/" + type.subtype + "|" + type.Parameter("charset") + "|" +
                             type.Parameter("boundary") + "|" + type.Parameter("protocol");
    EXPECT_EQ(ours, expected[i]);
  }
  // Comments (RFC 822) are no part of a value; Python's compat32 reader keeps them.
  const mail::ContentType commented = mail::ParseContentType("text/plain (a comment); charset=utf-8 (another)");
  EXPECT_TRUE(commented.Is("text", "plain"));
  EXPECT_EQ(commented.Parameter("charset"), "utf-8");
  EXPECT_EQ(mail::ParseContentType("text/plain").Charset(), "us-ascii");
  EXPECT_EQ(mail::ParseContentType("text/plain; charset=UTF-8").Charset(), "utf-8");
  EXPECT_TRUE(mail::ParseContentType("Multipart/Mixed; boundary=x").IsMultipart());
  EXPECT_EQ(mail::ParseTransferEncoding(" Quoted-Printable "), "quoted-printable");
  EXPECT_EQ(mail::ParseTransferEncoding("base64 (encoded)"), "base64");
  EXPECT_EQ(mail::ParseTransferEncoding(""), "7bit");
}

TEST(Mime, WhatWeEncodePythonDecodesToTheSameBytes) {
  // Each sample as the body of a message in each encoding; Python's email decodes the payload.
  constexpr char kPy[] = R"PY(
import sys, email
from email import policy
for a in sys.argv[1:]:
    m = email.message_from_bytes(bytes.fromhex(a), policy=policy.compat32)
    print((m.get_payload(decode=True) or b'').hex())
)PY";
  std::vector<std::string> messages;
  std::vector<std::string> originals;
  for (const std::string& sample : Samples()) {
    for (const char* cte : {"base64", "quoted-printable"}) {
      const std::string body = std::string(cte) == "base64" ? mail::EncodeBase64(sample)
                                                             : mail::EncodeQuotedPrintable(sample);
      // Encoded text is 7-bit, lines of at most 76 characters, no blank at a line end.
      std::istringstream lines(body);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 76u) << cte << ": " << line;
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << cte << ": " << line;
        EXPECT_TRUE(mail::IsAscii(line)) << cte;
      }
      // Decoding our own encoding gives the sample back.
      std::string decoded;
      if (std::string(cte) == "base64")
        EXPECT_TRUE(mail::DecodeBase64(body, &decoded));
      else
        EXPECT_TRUE(mail::DecodeQuotedPrintable(body, &decoded));
      EXPECT_EQ(Hex(decoded), Hex(sample)) << cte;
      // On the wire the line ends are CR LF.
      std::string wire = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + std::string(cte) +
                         "\r\n\r\n";
      for (char c : body) {
        if (c == '\n') wire += '\r';
        wire += c;
      }
      messages.push_back(wire);
      originals.push_back(sample);
    }
  }
  const std::vector<std::string> python = Python(kPy, messages);
  ASSERT_EQ(python.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(Hex(python[i]), Hex(originals[i])) << messages[i];
      continue;
    }
    // A hard line break of quoted-printable is a line end, which Python hands over as it came
    // (CR LF here); a CR of the text itself is "=0D" and comes back as CR, so texts with one are
    // compared by our own decoder above only.
    if (originals[i].find('\r') != std::string::npos) continue;
    std::string lines = python[i];
    for (size_t at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n", at)) lines.erase(at, 1);
    EXPECT_EQ(Hex(lines), Hex(originals[i])) << messages[i];
  }
}

TEST(Mime, WhatPythonEncodesWeDecodeToTheSameBytes) {
  constexpr char kPy[] = R"PY(
import sys, base64, quopri
for a in sys.argv[1:]:
    data = bytes.fromhex(a)
    print(base64.encodebytes(data).hex())
    print(quopri.encodestring(data, quotetabs=False).hex())
)PY";
  const std::vector<std::string> samples = Samples();
  const std::vector<std::string> python = Python(kPy, samples);
  ASSERT_EQ(python.size(), samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    std::string decoded;
    EXPECT_TRUE(mail::DecodeBase64(python[2 * i], &decoded));
    EXPECT_EQ(Hex(decoded), Hex(samples[i]));
    // quopri keeps CR as it is where we write =0D; both read back the same.
    if (samples[i].find('\r') != std::string::npos) continue;
    EXPECT_TRUE(mail::DecodeQuotedPrintable(python[2 * i + 1], &decoded));
    EXPECT_EQ(Hex(decoded), Hex(samples[i]));
  }
}

TEST(Mime, DecodersTellAnUncleanText) {
  struct Case {
    const char* text;
    bool base64Clean;
    bool qpClean;
  };
  const Case cases[] = {
      {"QUJD\n", true, true},
      {"QUI", true, true},           // padding missing: still two whole octets
      {"QUJD RA==\n", true, false},  // blanks are skipped; "=" at a line end is no escape
      {"QUJD!RA==", false, false},   // outside the alphabet
      {"QQ==QUJD", false, false},    // data after the padding
      {"Q", false, true},            // a sextet alone
      {"a=zz b", false, false},      // "=" that encodes nothing
      {"soft =\nbreak", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(mail::DecodeBase64(c.text, &out), c.base64Clean);
    EXPECT_EQ(mail::DecodeQuotedPrintable(c.text, &out), c.qpClean);
  }
  std::string out;
  ASSERT_FALSE(mail::DecodeQuotedPrintable("a=zz b=\n", &out));
  EXPECT_EQ(out, "a=zz b");
  ASSERT_TRUE(mail::DecodeQuotedPrintable("blank at end   \nnext=20\n", &out));
  EXPECT_EQ(out, "blank at end\nnext \n");
}

TEST(Mime, CharsetsAndUtf8) {
  for (const char* yes : {"us-ascii", "UTF-8", "iso-8859-15", "Windows-1252", "koi8-r", "Shift_JIS"})
    EXPECT_TRUE(mail::IsAsciiCompatibleCharset(yes)) << yes;
  for (const char* no : {"utf-16", "UTF-16LE", "utf-7", "iso-2022-jp", "x-unknown", ""})
    EXPECT_FALSE(mail::IsAsciiCompatibleCharset(no)) << no;
  EXPECT_TRUE(mail::IsUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(mail::IsUtf8(bad)) << Hex(bad);
}

TEST(Mime, MultipartBodiesKeepEveryPartByteForByte) {
  const std::vector<mail::MimePart> parts = {
      {{"Content-Type: text/plain; charset=us-ascii"}, "first part\nwithout a final line end"},
      {{"Content-Type: text/plain"}, "second part ends in one line end\n"},
      {{"Content-Type: multipart/alternative; boundary=\"inner\""},
       "--inner\nContent-Type: text/plain\n\ninner text\n--inner--\n"},
      {{}, "\n\nparts may begin and end with empty lines\n\n"},
  };
  const std::string boundary = "===outer 42===";
  const std::string body = mail::BuildMultipartBody(parts, boundary);
  EXPECT_FALSE(mail::HoldsBoundary(parts[2].body, boundary));
  EXPECT_TRUE(mail::HoldsBoundary(body, boundary));
  EXPECT_TRUE(mail::HoldsBoundary("x\n--inner--\n", "inner"));
  EXPECT_FALSE(mail::HoldsBoundary("x --inner\n", "inner"));
  constexpr char kPy[] = R"PY(
import sys, email
from email import policy
m = email.message_from_bytes(bytes.fromhex(sys.argv[1]), policy=policy.compat32)
print(str(len(m.defects)).encode().hex())
for p in m.get_payload():
    raw = p.as_bytes().split(b'\n\n', 1)[1] if p.is_multipart() else p.get_payload(decode=True)
    print(raw.hex())
)PY";
  const std::string message =
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n" + body;
  const std::vector<std::string> python = Python(kPy, {message});
  ASSERT_EQ(python.size(), parts.size() + 1);
  EXPECT_EQ(python[0], "0");
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(python[i + 1], parts[i].body) << i;
}
