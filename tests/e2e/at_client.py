#!/usr/bin/python3
"""A terminal program on a virtual port, written with pyserial: opens PORT at 115200 baud, types
"AT" and prints what comes back until "OK" (or for at most 30 seconds). Exit status 0 on "OK"."""
import sys
import time

import serial


def main():
    port = serial.Serial(sys.argv[1], baudrate=115200, timeout=0.1)
    port.write(b"AT\r")
    got = b""
    deadline = time.monotonic() + 30
    while b"OK\r\n" not in got and time.monotonic() < deadline:
        got += port.read(64)
    port.close()
    print(got.decode("latin-1"), flush=True)
    return 0 if b"OK\r\n" in got else 1


if __name__ == "__main__":
    sys.exit(main())
