"""Ports for the servers that a test written in Python starts on a number it chooses: the blocks
that testing::FreePort (testing/support.h) hands out, taken the same way, so a C++ test process
and a Python one never share a port.

A block of BLOCK_SIZE ports (block k: k * BLOCK_SIZE on) is held by the process that has the
abstract Unix socket "merrowtide-test-ports-<k>" bound; it goes with the process. Blocks lie
outside the range from which the kernel gives client sockets their ports, so no connection of any
program can hold one of their ports.

    ports = PortBlock()        # keep it as long as the servers may bind its ports
    smtp, pop3 = ports.take(), ports.take()
"""
import os
import socket

BLOCK_SIZE = 64
LOWEST_PORT = 1024  # below it a port needs a privilege that a test may run without


def block_range():
    """The blocks to take from on this machine, (first, last), or None where there are none."""
    low, high = 32768, 60999  # the kernel's default, should the file not say
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            l, h = (int(x) for x in f.read().split())
        if 0 < l <= h <= 65535:
            low, high = l, h
    except (OSError, ValueError):
        pass
    below = ((LOWEST_PORT + BLOCK_SIZE - 1) // BLOCK_SIZE, low // BLOCK_SIZE - 1)
    above = (high // BLOCK_SIZE + 1, 65536 // BLOCK_SIZE - 1)
    size = lambda r: r[1] - r[0] + 1
    if size(below) <= 0 and size(above) <= 0:
        return None
    return below if size(below) >= size(above) else above


def lock_name(block):
    return "merrowtide-test-ports-%d" % block


def binds_on_every_address(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


class PortBlock:
    """The ports of blocks this object holds, each handed out once and free when handed out."""

    def __init__(self):
        self._locks = []
        self._next = self._end = 0

    def _take_block(self):
        blocks = block_range()
        if blocks is None:
            raise RuntimeError("no room for test ports outside the kernel's client port range")
        first, last = blocks
        count = last - first + 1
        start = os.getpid() % count
        for i in range(count):
            block = first + (start + i) % count
            lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                lock.bind("\0" + lock_name(block))
            except OSError:
                lock.close()
                continue
            self._locks.append(lock)
            self._next, self._end = block * BLOCK_SIZE, (block + 1) * BLOCK_SIZE
            return
        raise RuntimeError("every block of test ports is held")

    def take(self):
        while True:
            if self._next >= self._end:
                self._take_block()
            port = self._next
            self._next += 1
            if binds_on_every_address(port):
                return port

    def close(self):
        for lock in self._locks:
            lock.close()
        self._locks = []
