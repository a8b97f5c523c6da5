#!/usr/bin/python3
"""SMTP sink for the client tests: aiosmtpd on 127.0.0.1, an ephemeral port printed as "PORT n".

Each accepted message is written to DIR/<n>.msg (the data as received, dot-stuffing undone) and
DIR/<n>.env (the sender, then one recipient a line) before the 250 reply goes out.
--rule STEP:MATCH:REPLY makes a step answer REPLY instead: STEP is mail, rcpt or data; MATCH is an
address or "*". --discard keeps nothing (for benchmarks). The sink ends when its stdin closes.
"""
import argparse
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP
from peer_support import serve_until_stdin_closes


class Handler:
    def __init__(self, folder, rules, keep):
        self.folder = folder
        self.rules = rules
        self.keep = keep
        self.count = 0

    def rule(self, step, address):
        for r_step, match, reply in self.rules:
            if r_step == step and (match == "*" or match == address):
                return reply
        return None

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = self.rule("mail", address)
        if reply:
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.rule("rcpt", address)
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        reply = self.rule("data", envelope.mail_from)
        if reply:
            return reply
        self.count += 1
        if self.keep:
            base = os.path.join(self.folder, str(self.count))
            with open(base + ".msg.tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".env", "w") as f:
                f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
            os.rename(base + ".msg.tmp", base + ".msg")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--rule", action="append", default=[])
    parser.add_argument("--discard", action="store_true")
    args = parser.parse_args()
    rules = [tuple(r.split(":", 2)) for r in args.rule]
    handler = Handler(args.dir, rules, not args.discard)

    loop = asyncio.new_event_loop()
    # A fixed host name spares a reverse lookup at every connection.
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, hostname="sink", decode_data=False),
                           "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    serve_until_stdin_closes(loop)


if __name__ == "__main__":
    main()
