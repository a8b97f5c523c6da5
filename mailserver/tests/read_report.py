#!/usr/bin/python3
"""Reads a delivery report with Python's email package and prints what a mail reader would see:
the top content type, each part's content type, the text part, and the attached message's
headers and body, as "key: value" lines."""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
print("type: %s" % msg.get_content_type())
print("multipart: %s" % msg.is_multipart())
print("defects: %d" % len(msg.defects))
for name in ("From", "To", "Subject", "MIME-Version"):
    print("header %s: %s" % (name, msg.get(name)))
if msg.is_multipart():
    parts = msg.get_payload()
    print("parts: %d" % len(parts))
    for i, part in enumerate(parts):
        print("part %d: %s" % (i, part.get_content_type()))
        if part.get_content_type() == "text/plain":
            for line in part.get_payload().splitlines():
                print("text: %s" % line)
        if part.get_content_type() == "message/rfc822":
            inner = part.get_payload(0)
            for k, v in inner.items():
                print("attached header %s: %s" % (k, v))
            for line in inner.get_payload().splitlines():
                print("attached body: %s" % line)
