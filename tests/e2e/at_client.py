#!/usr/bin/python3
"""A terminal program on a virtual port, written with pyserial: opens PORT at 115200 baud (or
--baud), types "AT" (or --command) at once and prints what comes back until "OK" (or for at most
30 seconds). Exit status 0 on "OK", 2 when the --forbid text came back. With --close-after SECONDS
it reads nothing: it closes the port that long after writing, as a script or a shell's redirection
does. With --wait-for-link it starts before the port exists and opens it the moment its link
appears, as the client of a service that starts right after it does."""
import argparse
import os
import sys
import time

import serial


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--close-after", type=float)
    parser.add_argument("--wait-for-link", action="store_true")
    parser.add_argument("--rtscts", action="store_true")
    parser.add_argument("--command", default="AT")
    parser.add_argument("--forbid")
    args = parser.parse_args()
    if args.wait_for_link:
        deadline = time.monotonic() + 30
        while not os.path.lexists(args.port):
            if time.monotonic() > deadline:
                return 1
    port = serial.Serial(args.port, args.baud, timeout=0.1, rtscts=args.rtscts)
    port.write(args.command.encode("latin-1") + b"\r")
    if args.close_after is not None:
        time.sleep(args.close_after)
        port.close()
        return 0
    got = b""
    deadline = time.monotonic() + 30
    while b"OK\r\n" not in got and time.monotonic() < deadline:
        got += port.read(64)
    # Anything late for an application before this one would come right behind.
    got += port.read(256)
    port.close()
    print(got.decode("latin-1"), flush=True)
    if args.forbid and args.forbid.encode("latin-1") in got:
        return 2
    return 0 if b"OK\r\n" in got else 1


if __name__ == "__main__":
    sys.exit(main())
