#!/usr/bin/env python3
"""A real client's sessions, one after the other, for the tests of the mail server's fair share.

smtp --port P --sender S --to A --count N [--source ADDRESS]
     N smtplib sessions, each sending one short message and QUITting.
pop3 --port P --user U --password W --count N [--source ADDRESS]
     N poplib sessions, each logging in, asking STAT and QUITting.
--source: the loopback address the sessions come from (default 127.0.0.1).
Prints "completed K": the sessions that went through to their QUIT's answer. The reasons of the
others go to stderr.
"""
import argparse
import os
import poplib
import smtplib
import socket
import sys

# Only there to stop a hang: a session that waits this long for one answer has failed.
TIMEOUT = 30


class SourcePOP3(poplib.POP3):
    """poplib.POP3 from a source address of our choice."""

    def __init__(self, host, port, timeout, source):
        self.source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def smtp_session(a, n):
    s = smtplib.SMTP("127.0.0.1", a.port, timeout=TIMEOUT, source_address=(a.source, 0))
    body = ("From: %s\r\nTo: %s\r\nSubject: session %d\r\nMessage-ID: <fair-%d-%d@test>\r\n"
            "Date: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\nsession %d\r\n" % (a.sender, a.to, n, n, os.getpid(), n))
    s.sendmail(a.sender, [a.to], body.encode())
    s.quit()


def pop3_session(a, n):
    p = SourcePOP3("127.0.0.1", a.port, TIMEOUT, a.source)
    p.user(a.user)
    p.pass_(a.password)
    p.stat()
    p.quit()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("smtp")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--sender", required=True)
    s.add_argument("--to", required=True)
    s.add_argument("--count", type=int, required=True)
    p = sub.add_parser("pop3")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--count", type=int, required=True)
    for sp in (s, p):
        sp.add_argument("--source", default="127.0.0.1")
    a = ap.parse_args()
    session = smtp_session if a.cmd == "smtp" else pop3_session
    completed = 0
    for n in range(a.count):
        try:
            session(a, n)
            completed += 1
        except Exception as e:
            print("session %d: %r" % (n, e), file=sys.stderr)
    print("completed", completed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
