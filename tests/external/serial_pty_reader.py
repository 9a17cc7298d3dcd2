#!/usr/bin/env python3
"""A program reading the node's serial port through a serial library, as it would read the board's
USB serial port: tavrel-sim --serial pty, read with pyserial (Debian's python3-serial).

The reader receives exactly the bytes that --serial file: records for the same run, from the moment
it opened the port: a serial port carries nothing for a program that has not opened it yet, and
pyserial discards what arrived before its open completed. So the received bytes must be a tail of
the file's, hold whole reports, and the node must not have read what the reader sent. A run held
for its reader (--serial pty:wait,link=PATH), opened through the link, gives it every byte.

Usage: serial_pty_reader.py PATH-TO-TAVREL-SIM
"""

import os
import re
import subprocess
import sys
import tempfile
import time

try:
    import serial
except ImportError:
    print("python3-serial is missing (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(1)

REPORT = b"a\r\n-1234.00\r\nb\r\n32767.00\r\n"
RUN = ["--duration", "2s", "--set", "adc1.code=0xFB2E", "--set", "adc2.code=0x7FFF"]
PATH_LINE = "tavrel-sim: serial port on "
SENT_BY_PEER = b"the node reads nothing of this\r\n"
# Bounds a broken run, not a measurement: a 2 s real-time run ends long before.
GIVE_UP_AFTER_S = 120


def fail(message):
    print("serial_pty_reader: " + message, file=sys.stderr)
    sys.exit(1)


def reference(sim, directory):
    path = os.path.join(directory, "ref.bin")
    subprocess.run([sim, *RUN, "--speed", "max", "--serial", "file:" + path], check=True,
                   timeout=GIVE_UP_AFTER_S)
    with open(path, "rb") as f:
        return f.read()


def open_on_pty(sim, speed):
    """Starts the run on a pseudo-terminal and opens its port as a reader does."""
    proc = subprocess.Popen([sim, *RUN, "--speed", speed, "--serial", "pty", "--stats"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first = proc.stderr.readline().decode()
    if not first.startswith(PATH_LINE):
        proc.kill()
        fail("expected the pseudo-terminal's path on stderr, got: " + first)
    return proc, serial.Serial(first[len(PATH_LINE):].strip(), 115200, timeout=1)


def read_until_closed(proc, port):
    """What the port gives until the simulator closes its side; the port is closed after."""
    received = bytearray()
    deadline = time.monotonic() + GIVE_UP_AFTER_S
    while time.monotonic() < deadline:
        # Only what is already there: a read that waits for more loses what it gathered when the
        # simulator closes its side meanwhile.
        try:
            waiting = port.in_waiting
            chunk = port.read(waiting) if waiting else b""
        except (serial.SerialException, OSError):
            break  # the simulator has closed its side
        if chunk:
            received += chunk
        elif proc.poll() is not None:
            # It ends only once its last byte was read, so nothing is left.
            break
        else:
            time.sleep(0.01)
    port.close()
    return bytes(received)


def read_through_pty(sim):
    # Real time, so that the reader is connected long before the run ends.
    proc, port = open_on_pty(sim, "realtime")
    port.write(SENT_BY_PEER)
    received = read_until_closed(proc, port)
    rest = proc.stderr.read().decode()
    status = proc.wait(timeout=GIVE_UP_AFTER_S)
    if status != 0:
        fail("tavrel-sim ended with status %d: %s" % (status, rest))
    return received, rest


def never_reading(sim):
    """A reader that opens the port and never reads: what it has not taken when the end-of-run wait
    is over is counted as undelivered, and the wait is reported apart from the run's wall time."""
    # Paced (2 virtual seconds in half a second of wall time), so that the run is still going when
    # the reader opens its port: as fast as the host can, it may be over before.
    proc, port = open_on_pty(sim, "4")
    try:
        rest = proc.stderr.read().decode()
        status = proc.wait(timeout=GIVE_UP_AFTER_S)
    finally:
        port.close()
    if status != 0:
        fail("tavrel-sim ended with status %d: %s" % (status, rest))
    match = re.search(r"(\d+) undelivered when the end-of-run wait \(([0-9.]+)s\) was over", rest)
    if not match:
        fail("the summary does not report the undelivered bytes:\n" + rest)
    undelivered, waited = int(match.group(1)), float(match.group(2))
    if undelivered == 0:
        fail("a reader that never read left nothing undelivered:\n" + rest)
    wall = re.search(r"wall time: +([0-9.]+)s", rest)
    if not wall or float(wall.group(1)) >= waited:
        fail("the run's wall time includes the end-of-run wait:\n" + rest)
    print("serial_pty_reader: %d bytes undelivered to a reader that never read" % undelivered)


def waiting_reader(sim, directory, expected):
    """A run held until its reader opens the port through the link: the reader gets every byte,
    the node's first lines included, and the link is gone after the run."""
    link = os.path.join(directory, "node-serial")
    proc = subprocess.Popen([sim, *RUN, "--speed", "max", "--serial", "pty:wait,link=" + link],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = [proc.stderr.readline().decode(), proc.stderr.readline().decode()]
    if not said[1].startswith("tavrel-sim: waiting for a reader to open " + link):
        proc.kill()
        fail("expected the run to wait for its reader, got: %r" % said)
    received = read_until_closed(proc, serial.Serial(link, 115200, timeout=1))
    rest = proc.stderr.read().decode()
    status = proc.wait(timeout=GIVE_UP_AFTER_S)
    if status != 0:
        fail("tavrel-sim ended with status %d: %s" % (status, rest))
    if received != expected:
        fail("the waiting reader's %d bytes are not the file's %d: %r"
             % (len(received), len(expected), received[:200]))
    if os.path.lexists(link):
        fail("the link %s outlived the run" % link)
    print("serial_pty_reader: a waiting reader received all %d bytes" % len(received))


def main():
    if len(sys.argv) != 2:
        fail("usage: serial_pty_reader.py PATH-TO-TAVREL-SIM")
    sim = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        expected = reference(sim, directory)
        waiting_reader(sim, directory, expected)
    if REPORT not in expected:
        fail("the reference run wrote no report: %r" % expected[:200])
    received, summary = read_through_pty(sim)
    if not received:
        fail("the reader received nothing")
    if not expected.endswith(received):
        fail("the reader's %d bytes are not the tail of the file's %d bytes: %r"
             % (len(received), len(expected), received[:200]))
    if REPORT not in received:
        fail("the reader received no whole report: %r" % received)
    discarded = "%d bytes from the peer discarded" % len(SENT_BY_PEER)
    if discarded not in summary:
        fail("expected '%s' in the summary:\n%s" % (discarded, summary))
    print("serial_pty_reader: %d of %d bytes received through the pseudo-terminal"
          % (len(received), len(expected)))
    never_reading(sim)


if __name__ == "__main__":
    main()
