"""Close trial: many POP3 clients send random input (commands that work,
logins to shared mailboxes, pipelined batches, garbage, over-long lines) and
leave in random ways (QUIT, close, reset, half-close, close in the middle of
a RETR). Afterwards no connection may still be open on the server's side
(a socket the server keeps after its peer left stays in CLOSE-WAIT) and
every mailbox can be logged into at once.

Usage: pop3_close_trial.py [CONNECTIONS] [SEED] (CONNECTIONS defaults to
$KEST_CLOSE_TRIALS, else 2000). Exits non-zero on a session kept open."""

import os
import poplib
import random
import socket
import struct
import subprocess
import sys
import threading
import time

from kest_instance import KestInstance

USERS = ["u%d" % i for i in range(8)]
PASSWORD = "pw"
WORKERS = 24
# The trial's own wrong passwords come from 127.0.0.1, so that address's
# logins may have to wait or be refused for a while (the guessing limits at
# work); the mailboxes are checked from an address of their own.
CHECK_SOURCE = "127.0.0.2"


class Pop3FromCheckSource(poplib.POP3):
    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(CHECK_SOURCE, 0))


def random_input(rng):
    user = rng.choice(USERS)
    pieces = [b"USER %s@example.com\r\n" % user.encode(), b"PASS pw\r\n"] if rng.random() < 0.7 else []
    for _ in range(rng.randint(0, 12)):
        pieces.append(rng.choice([
            b"STAT\r\n", b"LIST\r\n", b"UIDL\r\n", b"RETR 1\r\n", b"RETR 2\r\n", b"DELE 1\r\n", b"RSET\r\n",
            b"NOOP\r\n", b"LIST 3\r\n", b"USER x\r\n", b"PASS wrong\r\n", b"XYZZY\r\n", b"\r\n",
            b"\x00\xff\r\n", b"RETR\r\n", b"A" * rng.choice([10, 600, 5000]) + b"\r\n", b"NOOP\r\n" * 200,
            bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64))),
        ]))
    return pieces


def one_client(port, rng):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.settimeout(5)
        s.recv(256)
        for piece in random_input(rng):
            s.sendall(piece)
            if rng.random() < 0.3:
                try:
                    s.recv(rng.choice([16, 4096, 65536]))
                except socket.timeout:
                    pass
        way = rng.choice(["quit", "close", "reset", "half", "midread", "close"])
        if way == "quit":
            s.sendall(b"QUIT\r\n")
            try:
                while s.recv(65536):
                    pass
            except (socket.timeout, ConnectionError):
                pass
        elif way == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif way == "half":
            s.shutdown(socket.SHUT_WR)
            try:
                while s.recv(65536):
                    pass
            except (socket.timeout, ConnectionError):
                pass
        elif way == "midread":
            s.sendall(b"RETR 1\r\n")
            try:
                s.recv(100)
            except socket.timeout:
                pass
    except (OSError, socket.timeout):
        pass
    finally:
        s.close()


def close_wait_count(port):
    out = subprocess.run(["ss", "-Htn", "state", "close-wait", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("KEST_CLOSE_TRIALS", "2000"))
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(1 << 30)
    print("connections %d seed %d" % (total, seed))
    with KestInstance(["tcpidletime 120"]) as kest:
        kest.kestctl("domain", "add", "example.com")
        for user in USERS:
            kest.kestctl("mailbox", "add", "%s@example.com" % user, PASSWORD)
        time.sleep(1.5)  # a server of an older kind sees new mailboxes once a second
        for user in USERS:
            for n in range(3):
                kest.deliver("a@far.test", ["%s@example.com" % user],
                             "Subject: %d\r\n\r\n%s\r\n" % (n, "line of text\r\n" * (2000 * n + 1)))
        counter = iter(range(total))
        lock = threading.Lock()

        def worker(index):
            rng = random.Random(seed * 1000 + index)
            while True:
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                one_client(kest.pop3_port, rng)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(WORKERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        deadline = time.time() + 5
        held = close_wait_count(kest.pop3_port)
        while held and time.time() < deadline:
            time.sleep(0.2)
            held = close_wait_count(kest.pop3_port)
        locked = []
        for user in USERS:
            try:
                pop = Pop3FromCheckSource("127.0.0.1", kest.pop3_port, timeout=10)
                pop.user("%s@example.com" % user)
                pop.pass_(PASSWORD)
                pop.quit()
            except poplib.error_proto as error:
                locked.append((user, error))
        print("sessions kept open after their client left: %d; mailboxes refused: %s" % (held, locked))
        return 1 if held or locked else 0


if __name__ == "__main__":
    sys.exit(main())
