"""What the Python peers of the tests share: they serve until the test that started them closes
their standard input (it ended, or died), so no peer outlives its test."""
import os
import sys
import threading


def serve_until_stdin_closes(loop):
    """Runs the event loop until standard input reaches its end, then ends the process."""

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run_forever()
