#!/usr/bin/python3
"""A terminal program on a virtual port, written with pyserial: opens PORT at 115200 baud (or
--baud), types "AT" at once and prints what comes back until "OK" (or for at most 30 seconds).
Exit status 0 on "OK". With --close-after SECONDS it reads nothing: it closes the port that long
after writing, as a script or a shell's redirection does."""
import argparse
import sys
import time

import serial


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--close-after", type=float)
    args = parser.parse_args()
    port = serial.Serial(args.port, args.baud, timeout=0.1)
    port.write(b"AT\r")
    if args.close_after is not None:
        time.sleep(args.close_after)
        port.close()
        return 0
    got = b""
    deadline = time.monotonic() + 30
    while b"OK\r\n" not in got and time.monotonic() < deadline:
        got += port.read(64)
    port.close()
    print(got.decode("latin-1"), flush=True)
    return 0 if b"OK\r\n" in got else 1


if __name__ == "__main__":
    sys.exit(main())
