#!/usr/bin/python3
"""A serial application on a virtual port, written with pyserial: opens PORT at BAUD, with RTS/CTS
handshake when RTSCTS is 1, sends COUNT pseudo-random bytes and expects them back (the test's
device echoes). Prints "ready PORT" once the port is set up, "echoed COUNT" on success."""
import random
import sys
import time

import serial


def main():
    path, baud, rtscts, count = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
    data = random.Random(count).randbytes(count)
    port = serial.Serial(path, baudrate=baud, rtscts=rtscts, timeout=0.05, write_timeout=60)
    print("ready", path, flush=True)
    got = bytearray()
    sent = 0
    deadline = time.monotonic() + 120
    while len(got) < count and time.monotonic() < deadline:
        if sent < count:
            n = min(4096, count - sent)
            port.write(data[sent:sent + n])
            sent += n
        got += port.read(max(port.in_waiting, 1))
    port.close()
    if bytes(got) != data:
        print("mismatch after", len(got), "of", count, "bytes", flush=True)
        return 1
    print("echoed", count, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
