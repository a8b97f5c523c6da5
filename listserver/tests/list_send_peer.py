#!/usr/bin/python3
"""The members' mail server for the send processor tests: aiosmtpd on 127.0.0.1, an ephemeral
port printed as "PORT n".

Each accepted message is written to DIR/<n>.msg (the data as received) and DIR/<n>.env (the
sender, then one recipient a line) before its 250 goes out.

DIR/cue, read again at every command, makes chosen commands answer otherwise. Its lines:
  STEP MATCH FIRST LAST REPLY...  the FIRST..LAST-th command of STEP (mail, rcpt or data,
                                  counted from 1 over all sessions since the cue last changed)
                                  answers REPLY when MATCH
                                  ("*" or the address; for data the sender) fits. A 421 reply
                                  also closes the connection.
  delay MS                        every DATA waits MS milliseconds before its reply.
  pace MS                         every MAIL, RCPT and DATA waits MS milliseconds before its
                                  reply (a distant server's pace).
A MAIL inside an open transaction is answered 503 by aiosmtpd itself. The peer ends when its
stdin closes.
"""
import argparse
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from peer_support import serve_until_stdin_closes


class Handler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.seen = {"mail": 0, "rcpt": 0, "data": 0}
        self.cue_text = ""

    def cue(self):
        rules, delay, pace = [], 0, 0
        try:
            with open(os.path.join(self.folder, "cue")) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text != self.cue_text:
            self.cue_text = text
            self.seen = {"mail": 0, "rcpt": 0, "data": 0}
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "delay":
                delay = int(parts[1])
            elif len(parts) == 2 and parts[0] == "pace":
                pace = int(parts[1])
            elif len(parts) >= 5 and parts[0] in self.seen:
                rules.append((parts[0], parts[1], int(parts[2]), int(parts[3]), " ".join(parts[4:])))
        return rules, delay, pace

    async def paced(self):
        _, _, pace = self.cue()
        if pace:
            await asyncio.sleep(pace / 1000.0)

    def answer(self, server, step, address):
        rules, _, _ = self.cue()
        self.seen[step] += 1
        n = self.seen[step]
        for r_step, match, first, last, reply in rules:
            if r_step == step and first <= n <= last and (match == "*" or match == address):
                if reply.startswith("421"):
                    asyncio.get_event_loop().call_soon(server.transport.close)
                return reply
        return None

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await self.paced()
        reply = self.answer(server, "mail", address)
        if reply:
            return reply
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        await self.paced()
        reply = self.answer(server, "rcpt", address)
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        _, delay, pace = self.cue()
        if delay or pace:
            await asyncio.sleep((delay + pace) / 1000.0)
        reply = self.answer(server, "data", envelope.mail_from)
        if reply:
            return reply
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        with open(base + ".msg.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".msg.tmp", base + ".msg")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    handler = Handler(args.dir)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, hostname="members", decode_data=False), "127.0.0.1", 0))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    serve_until_stdin_closes(loop)


if __name__ == "__main__":
    main()
