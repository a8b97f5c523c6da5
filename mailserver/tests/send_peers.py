#!/usr/bin/python3
"""Peers of the delivery tests: a DNS server (dnslib) and SMTP exchangers (aiosmtpd) on loopback.

The DNS server listens on UDP and TCP at --dns, port --dns-port; every exchanger listens on port
--smtp-port at each address of --hosts. It prints "DNS n" and "SMTP n" (the ports) once it listens,
or "CANNOT LISTEN ..." with the reason and ends; it ends when its standard input closes.

Cues are files in --dir, read again at every query or connection, so a test changes them at will:
  zone.json  {"name": {"mx": [[pref, "exchange"], ...], "a": ["1.2.3.4"], "rcode": 3,
                       "mode": "truncate" | "forge" | "babble" | "loop" | "oob" | "silent"}, ...}
             names in lower case without the final dot; a name missing from the zone answers
             NOERROR with no records.
  smtp.json  {"127.0.0.3": {"mail": "451 later", "rcpt": "550 no such user", "data": "552 big",
                            "rcpt_for": {"a@x.test": "451 later"},
                            "delay": 0.05, "greet": "never", "stall": true}, ...}  (a missing step
             answers 250; delay is slept before the reply to the end of the data; "greet": "never"
             accepts connections and says nothing; "stall" answers DATA with 354 and then reads no
             more, so the client's writes block)
"rcpt_for" answers RCPT TO for the recipients it names (any case), before "rcpt".
Every query is logged to dns.log as "udp|tcp NAME TYPE"; every session's connection, RSET and QUIT
to sessions.log as "ADDRESS SESSION connect|RSET|QUIT"; every accepted message is written to
mail/<address>/<n>.msg (the data as received, dot-stuffing undone) and <n>.env (sender, then the
recipients), before the 250 goes out.
"""
import argparse
import asyncio
import json
import os
import socket
import struct
import sys
import threading

from aiosmtpd.smtp import SMTP
from dnslib import A, MX, QTYPE, RR, DNSRecord, DNSHeader
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from peer_support import serve_until_stdin_closes

ARGS = None
LOCK = threading.Lock()


CUES = {}


def load(name):
    # Parsed again only when the text changed: the benchmarks ask thousands of times a second.
    try:
        with open(os.path.join(ARGS.dir, name), "rb") as f:
            text = f.read()
    except OSError:
        return {}
    cached = CUES.get(name)
    if cached is not None and cached[0] == text:
        return cached[1]
    try:
        value = json.loads(text)
    except ValueError:
        return {}
    CUES[name] = (text, value)
    return value


def log_query(proto, qname, qtype):
    line = ("%s %s %s\n" % (proto, qname, qtype)).encode()
    with LOCK:
        fd = os.open(os.path.join(ARGS.dir, "dns.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def answer_for(request, entry, truncate):
    reply = request.reply()
    q = request.q
    if entry is None:
        return reply
    if "rcode" in entry:
        reply.header.rcode = entry["rcode"]
        return reply
    if truncate:
        reply.header.tc = 1
        return reply
    name = str(q.qname)
    if q.qtype == QTYPE.MX:
        for pref, exchange in entry.get("mx", []):
            reply.add_answer(RR(name, QTYPE.MX, rdata=MX(exchange, pref), ttl=60))
    elif q.qtype == QTYPE.A:
        for address in entry.get("a", []):
            reply.add_answer(RR(name, QTYPE.A, rdata=A(address), ttl=60))
    return reply


def hostile(request, kind):
    """An answer whose MX exchange name points at itself (loop) or past the end (oob)."""
    head = request.reply()
    head.header.a = 1
    raw = bytearray(head.pack())
    raw[6:8] = struct.pack(">H", 1)  # ANCOUNT
    offset = len(raw) + 2 + 10 + 2  # owner pointer, fixed fields, preference
    target = offset if kind == "loop" else 0x3FFF
    rdata = struct.pack(">H", 10) + struct.pack(">H", 0xC000 | target)
    raw += struct.pack(">HHHIH", 0xC00C, QTYPE.MX, 1, 60, len(rdata)) + rdata
    return bytes(raw)


def forged(request):
    """Answers that must be ignored: another id, another question. Each names a bad exchanger."""
    out = []
    wrong_id = answer_for(request, {"mx": [[1, "127.0.0.66"]]}, False)
    wrong_id.header.id = (request.header.id + 1) & 0xFFFF
    out.append(wrong_id.pack())
    other = DNSRecord.question("other.test", "MX")
    other.header.id = request.header.id
    other_reply = other.reply()
    other_reply.add_answer(RR("other.test", QTYPE.MX, rdata=MX("127.0.0.66", 1), ttl=60))
    out.append(other_reply.pack())
    wrong_type = DNSRecord.question(str(request.q.qname), "A")
    wrong_type.header.id = request.header.id
    out.append(wrong_type.reply().pack())
    return out


# Plain answers by the query's bytes after its id, for the zone text they were made from: the
# benchmarks ask thousands of times a second, faster than dnslib parses and packs.
PLAIN = {}
PLAIN_ZONE = [None]


def question(data):
    """The name (lower case, no final dot) and type of a query with one plain question, else None."""
    if len(data) < 17 or data[4:6] != b"\x00\x01":
        return None
    labels, at = [], 12
    while at < len(data) and data[at] != 0:
        n = data[at]
        if n & 0xC0 or at + 1 + n >= len(data):
            return None
        labels.append(data[at + 1:at + 1 + n])
        at += 1 + n
    if at + 5 != len(data):
        return None
    try:
        name = b".".join(labels).decode("ascii").lower()
    except UnicodeDecodeError:
        return None
    return name, struct.unpack(">H", data[at + 1:at + 3])[0]


def resolve(data, proto):
    """The datagrams to send back (a list), the answer last; [] for silence."""
    zone = load("zone.json")
    if PLAIN_ZONE[0] is not zone:
        PLAIN.clear()
        PLAIN_ZONE[0] = zone
    asked = question(data)
    reply = PLAIN.get((proto, data[2:])) if asked is not None else None
    if reply is not None:
        log_query(proto, asked[0], QTYPE[asked[1]])
        return [data[:2] + reply], None
    request = DNSRecord.parse(data)
    qname = str(request.q.qname).rstrip(".").lower()
    log_query(proto, qname, QTYPE[request.q.qtype])
    entry = zone.get(qname)
    mode = entry.get("mode") if entry else None
    if mode == "silent":
        return [], None
    if mode in ("loop", "oob"):
        return [hostile(request, mode)], None
    reply = answer_for(request, entry, mode == "truncate" and proto == "udp").pack()
    if mode is None and asked is not None:
        PLAIN[(proto, data[2:])] = reply[2:]
    if mode == "babble" and proto == "udp":
        return ["babble"], request
    if mode == "forge" and proto == "udp":
        return [reply], request
    return [reply], None


class DnsUdp(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport
        self.stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stray.bind((ARGS.dns, 0))

    def datagram_received(self, data, addr):
        try:
            replies, forge_for = resolve(data, "udp")
        except Exception as e:  # a test peer must not die on one bad query
            print("dns error %r" % e, file=sys.stderr, flush=True)
            return
        if forge_for is not None and replies == ["babble"]:
            # Answers with another id, every 50 ms for 3 seconds, and never the right one.
            loop = asyncio.get_running_loop()
            for i in range(60):
                loop.call_later(0.05 * i, self.transport.sendto, forged(forge_for)[0], addr)
            return
        if forge_for is not None:
            for f in forged(forge_for):
                self.transport.sendto(f, addr)
            # The right answer from another port of the server's address: the client must drop it.
            self.stray.sendto(answer_for(forge_for, {"mx": [[1, "127.0.0.66"]]}, False).pack(), addr)
            loop = asyncio.get_running_loop()
            loop.call_later(0.05, self.transport.sendto, replies[0], addr)
            return
        for r in replies:
            self.transport.sendto(r, addr)


async def dns_tcp(reader, writer):
    try:
        while True:
            head = await reader.readexactly(2)
            data = await reader.readexactly(struct.unpack(">H", head)[0])
            replies, _ = resolve(data, "tcp")
            if not replies:
                await asyncio.sleep(3600)
            for r in replies:
                framed = struct.pack(">H", len(r)) + r
                # Two segments, so the client must read the whole answer.
                writer.write(framed[:5])
                await writer.drain()
                await asyncio.sleep(0.02)
                writer.write(framed[5:])
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


class Exchanger:
    def __init__(self, address):
        self.address = address
        self.folder = os.path.join(ARGS.dir, "mail", address)
        os.makedirs(self.folder, exist_ok=True)
        self.count = 0

    def cue(self, step):
        return load("smtp.json").get(self.address, {}).get(step)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = self.cue("mail")
        if reply:
            return reply
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        per = {k.lower(): v for k, v in (self.cue("rcpt_for") or {}).items()}
        reply = per.get(address.lower()) or self.cue("rcpt")
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        delay = self.cue("delay")
        if delay:
            await asyncio.sleep(float(delay))
        reply = self.cue("data")
        if reply:
            return reply
        with LOCK:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, str(n))
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        with open(base + ".msg.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".msg.tmp", base + ".msg")
        return "250 OK"


SESSIONS = [0]


def log_session(address, session, event):
    with LOCK:
        with open(os.path.join(ARGS.dir, "sessions.log"), "a") as f:
            f.write("%s %d %s\n" % (address, session, event))


class Peer(SMTP):
    """aiosmtpd's server, with the hostile behaviours the cues ask for."""

    def connection_made(self, transport):
        with LOCK:
            SESSIONS[0] += 1
            self.session_number = SESSIONS[0]
        log_session(self.event_handler.address, self.session_number, "connect")
        super().connection_made(transport)

    async def smtp_RSET(self, arg):
        log_session(self.event_handler.address, self.session_number, "RSET")
        await super().smtp_RSET(arg)

    async def smtp_QUIT(self, arg):
        log_session(self.event_handler.address, self.session_number, "QUIT")
        await super().smtp_QUIT(arg)

    async def _handle_client(self):
        if self.event_handler.cue("greet") == "never":
            await asyncio.sleep(3600)
            return
        await super()._handle_client()

    async def smtp_DATA(self, arg):
        if self.event_handler.cue("stall"):
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await asyncio.sleep(3600)
            return
        await super().smtp_DATA(arg)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--dns", default="127.0.0.2")
    parser.add_argument("--dns-port", type=int, required=True)
    parser.add_argument("--hosts", default="127.0.0.3")
    parser.add_argument("--smtp-port", type=int, required=True)
    ARGS = parser.parse_args()
    hosts = ARGS.hosts.split(",")
    loop = asyncio.new_event_loop()

    def listen(what, address, port, make):
        try:
            return loop.run_until_complete(make())
        except OSError as e:
            # The test fails at once with this line, instead of waiting for a port that never answers.
            print("CANNOT LISTEN %s on %s:%d: %s" % (what, address, port, e.strerror or e), flush=True)
            sys.exit(1)

    listen("DNS over UDP", ARGS.dns, ARGS.dns_port,
           lambda: loop.create_datagram_endpoint(DnsUdp, local_addr=(ARGS.dns, ARGS.dns_port)))
    listen("DNS over TCP", ARGS.dns, ARGS.dns_port, lambda: asyncio.start_server(dns_tcp, ARGS.dns, ARGS.dns_port))
    for h in hosts:
        handler = Exchanger(h)
        listen("SMTP", h, ARGS.smtp_port, lambda handler=handler, h=h: loop.create_server(
            lambda: Peer(handler, hostname="mx", decode_data=False), h, ARGS.smtp_port))

    print("DNS %d" % ARGS.dns_port, flush=True)
    print("SMTP %d" % ARGS.smtp_port, flush=True)

    serve_until_stdin_closes(loop)


if __name__ == "__main__":
    main()
