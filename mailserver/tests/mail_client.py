#!/usr/bin/env python3
"""Python's smtplib and poplib as clients of the mail server tests.

send   --port P --sender S --to A[,B] [--source ADDR] FILE...
       sends each file (its bytes as they are) as one message; prints one line per message:
       "250" or the refusal ("ERR <code> <text>").
fetch  --port P --user U --password W --count N --out DIR [--delete]
       waits until the maildrop holds N messages, retrieves them (RETR), strips the fields the
       server adds in front (X-KVSMTP-Destination, X-KVSMTP-Originator, Received) and writes
       each to DIR/<n>.eml; --delete marks them and QUITs. Prints "fetched N" and the UIDLs.
generated --port P --sender S --to A --size BYTES
       sends one message of about BYTES (a full header, then numbered lines); prints "250" and
       the sha256 of its body (the bytes after the first empty line), or the refusal.
digest --port P --user U --password W
       waits for a message in the maildrop and retrieves the first one a line at a time; prints
       its size, the sha256 of its body (as the reader gets it) and the count of messages.
race   --port P --user U --password W --sessions K --rounds R --out FILE
       K sessions at once, each R times: logs in (again while the maildrop is in use), reads the
       Message-ID of message 1 (TOP 1 0), deletes it and QUITs; writes that Message-ID to FILE for
       each QUIT that got +OK. Exit status 1 when a session failed otherwise.
parallel --port P --sender S --to A --sessions K --messages M --out FILE
       K sessions send M messages each; writes one line per message that got 250
       ("<Message-ID> <sha256>") to FILE as soon as the reply came.
"""
import argparse
import hashlib
import os
import poplib
import smtplib
import sys
import threading
import time


def strip_added(data):
    lines = data.split(b"\r\n")
    i = 0
    while i < len(lines) and (lines[i].startswith(b"X-KVSMTP-Destination:") or
                              lines[i].startswith(b"X-KVSMTP-Originator:")):
        i += 1
    if i < len(lines) and lines[i].startswith(b"Received:"):
        i += 1
        while i < len(lines) and lines[i][:1] in (b"\t", b" "):
            i += 1
    return b"\r\n".join(lines[i:])


def cmd_send(a):
    kw = {"source_address": (a.source, 0)} if a.source else {}
    s = smtplib.SMTP("127.0.0.1", a.port, timeout=120, **kw)
    for path in a.files:
        with open(path, "rb") as f:
            data = f.read()
        try:
            s.sendmail(a.sender, a.to.split(","), data)
            print("250", flush=True)
        except smtplib.SMTPRecipientsRefused as e:
            code, text = list(e.recipients.values())[0]
            print("ERR", code, text.decode("latin-1"), flush=True)
        except smtplib.SMTPResponseException as e:
            print("ERR", e.smtp_code, e.smtp_error.decode("latin-1"), flush=True)
            s.rset()
    s.quit()
    return 0


def logged_in_with(a, count, limit):
    """A POP3 session whose maildrop holds count messages, or the last one tried after limit seconds."""
    deadline = time.time() + limit
    while True:
        p = poplib.POP3("127.0.0.1", a.port, timeout=limit)
        p.user(a.user)
        try:
            p.pass_(a.password)
        except poplib.error_proto as e:
            # RFC 2449: the mailbox is in use (the router is appending to it); try again.
            if b"[IN-USE]" not in e.args[0] or time.time() > deadline:
                raise
            p.quit()
            time.sleep(0.2)
            continue
        found, _ = p.stat()
        if found >= count or time.time() > deadline:
            return p, found
        p.quit()
        time.sleep(0.2)


def cmd_fetch(a):
    p, count = logged_in_with(a, a.count, 120)
    os.makedirs(a.out, exist_ok=True)
    uidls = p.uidl()[1]
    start = time.time()
    got = []
    for n in range(1, count + 1):
        _, lines, _ = p.retr(n)
        got.append(lines)
        if a.delete:
            p.dele(n)
    elapsed = time.time() - start
    p.quit()
    for n, lines in enumerate(got, 1):
        with open(os.path.join(a.out, "%d.eml" % n), "wb") as f:
            f.write(strip_added(b"\r\n".join(lines) + b"\r\n"))
    print("fetched", count)
    print("elapsed %.3f" % elapsed, file=sys.stderr)
    for u in uidls:
        print(u.decode())
    return 0


def cmd_generated(a):
    head = ("From: %s\r\nTo: %s\r\nSubject: generated\r\nMessage-ID: <generated-%d@test>\r\n"
            "Date: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\n" % (a.sender, a.to, os.getpid())).encode()
    parts, size, n = [], 0, 0
    while size < a.size:
        line = b"%08d %s\r\n" % (n, b"x" * 70)
        parts.append(line)
        size += len(line)
        n += 1
    body = b"".join(parts)
    del parts
    s = smtplib.SMTP("127.0.0.1", a.port, timeout=600)
    try:
        s.sendmail(a.sender, [a.to], head + body)
        print("250", hashlib.sha256(body).hexdigest(), flush=True)
    except smtplib.SMTPResponseException as e:
        print("ERR", e.smtp_code, e.smtp_error.decode("latin-1"), flush=True)
    except smtplib.SMTPRecipientsRefused as e:
        code, text = list(e.recipients.values())[0]
        print("ERR", code, text.decode("latin-1"), flush=True)
    s.quit()
    return 0


def cmd_digest(a):
    p, count = logged_in_with(a, 1, 600)
    p._putcmd("RETR 1")
    p._getresp()
    digest, size, in_body = hashlib.sha256(), 0, False
    while True:
        line, _ = p._getline()
        if line == b".":
            break
        if line.startswith(b".."):
            line = line[1:]
        size += len(line) + 2
        if in_body:
            digest.update(line + b"\r\n")
        elif line == b"":
            in_body = True
    p.quit()
    print(size, digest.hexdigest(), count)
    return 0


def cmd_parallel(a):
    lock = threading.Lock()
    out = open(a.out, "a", buffering=1)

    def session(k):
        try:
            s = smtplib.SMTP("127.0.0.1", a.port, timeout=60)
            for m in range(a.messages):
                mid = "<s%d-m%d-%d@test>" % (k, m, os.getpid())
                body = ("Subject: load %d/%d\r\nMessage-ID: %s\r\nFrom: %s\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\n"
                        % (k, m, mid, a.sender)) + ("line %05d %s\r\n" % (m, "x" * 60)) * a.lines
                data = body.encode()
                s.sendmail(a.sender, [a.to], data)
                with lock:
                    out.write("%s %s\n" % (mid, hashlib.sha256(data).hexdigest()))
            s.quit()
        except Exception as e:  # the server was killed: the messages that got 250 are written
            print("session", k, "ended:", e, file=sys.stderr)

    threads = [threading.Thread(target=session, args=(k,)) for k in range(a.sessions)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    print("elapsed %.3f" % elapsed)
    return 0


def cmd_race(a):
    lock = threading.Lock()
    out = open(a.out, "w", buffering=1)
    failures = []
    deadline = time.time() + 120

    def session(k):
        try:
            for _ in range(a.rounds):
                while True:
                    p = poplib.POP3("127.0.0.1", a.port, timeout=60)
                    p.user(a.user)
                    try:
                        p.pass_(a.password)
                        break
                    except poplib.error_proto as e:
                        p.quit()
                        if b"[IN-USE]" not in e.args[0] or time.time() > deadline:
                            raise
                        time.sleep(0.01)
                _, lines, _ = p.top(1, 0)
                ids = [l[len(b"Message-ID:"):].strip().decode("latin-1") for l in lines
                       if l.lower().startswith(b"message-id:")]
                p.dele(1)
                p.quit()  # raises on -ERR: the deletion did not take place
                with lock:
                    out.write("%s\n" % ids[0])
        except Exception as e:
            with lock:
                failures.append("session %d: %r" % (k, e))

    threads = [threading.Thread(target=session, args=(k,)) for k in range(a.sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        print(f)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("send")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--sender", required=True)
    s.add_argument("--to", required=True)
    s.add_argument("--source")
    s.add_argument("files", nargs="+")
    f = sub.add_parser("fetch")
    f.add_argument("--port", type=int, required=True)
    f.add_argument("--user", required=True)
    f.add_argument("--password", required=True)
    f.add_argument("--count", type=int, required=True)
    f.add_argument("--out", required=True)
    f.add_argument("--delete", action="store_true")
    g = sub.add_parser("generated")
    g.add_argument("--port", type=int, required=True)
    g.add_argument("--sender", required=True)
    g.add_argument("--to", required=True)
    g.add_argument("--size", type=int, required=True)
    d = sub.add_parser("digest")
    d.add_argument("--port", type=int, required=True)
    d.add_argument("--user", required=True)
    d.add_argument("--password", required=True)
    p = sub.add_parser("parallel")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--sender", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--sessions", type=int, default=20)
    p.add_argument("--messages", type=int, default=100)
    p.add_argument("--lines", type=int, default=3)
    p.add_argument("--out", required=True)
    r = sub.add_parser("race")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--user", required=True)
    r.add_argument("--password", required=True)
    r.add_argument("--sessions", type=int, required=True)
    r.add_argument("--rounds", type=int, required=True)
    r.add_argument("--out", required=True)
    a = ap.parse_args()
    return {"send": cmd_send, "fetch": cmd_fetch, "generated": cmd_generated, "digest": cmd_digest,
            "parallel": cmd_parallel, "race": cmd_race}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
