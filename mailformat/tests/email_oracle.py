"""Independent parse of mail files by Python's email package, for the message parser's tests.

For each file given: "FILE <name>", one "F <hex name> <hex value>" line per header field in
order, then "B <hex body>". A value is unfolded: its lines stripped of surrounding blanks and
joined by one blank, as the store keeps fields.
"""
import sys
from email import policy
from email.parser import BytesHeaderParser


def unfold(value):
    lines = [line.strip(" \t\r\n") for line in value.splitlines()]
    return " ".join(line for line in lines if line)


def main(paths):
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        msg = BytesHeaderParser(policy=policy.compat32).parsebytes(data)
        print("FILE", path.rsplit("/", 1)[-1])
        # The raw header list and payload keep 8-bit bytes (as surrogates) where the public
        # accessors would decode them.
        for name, value in msg._headers:
            raw = unfold(value).encode("ascii", "surrogateescape")
            print("F", name.encode("ascii", "surrogateescape").hex(), raw.hex())
        print("B", msg._payload.encode("ascii", "surrogateescape").hex())


if __name__ == "__main__":
    main(sys.argv[1:])
