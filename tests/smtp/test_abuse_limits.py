"""Password guessing and connection floods against the real kest, as an
attacker would try them: 20 parallel connections from one address guessing
SMTP AUTH (over TLS) and POP3 passwords for 10 s, while the owner of the
account logs in from another address; a POP3 session that keeps guessing;
more connections from one address than the limits allow, at once and per
minute; and the addresses the limits leave alone. Loopback addresses other
than 127.0.0.1 play the outside peers."""

import base64
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import make_certificate

PASSWORD = "right-pw"
ATTACK_SECONDS = 10
PARALLEL = 20
LOGIN_WAIT = 60  # a login may wait up to 15 s for a guessed-at account


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def get(self, what):
        with self.lock:
            return self.counts.get(what, 0)


def guesser(connect, greeting, guess, deadline, tally):
    """Guesses passwords until the deadline, reconnecting whenever the
    server closes; tallies the replies."""
    n = 0
    while time.monotonic() < deadline:
        try:
            with connect() as sock:
                f = sock.makefile("rb")
                if not f.readline().startswith(greeting):
                    tally.add("refused connection")
                    continue
                while time.monotonic() < deadline:
                    n += 1
                    reply = guess(sock, f, n)
                    if not reply:
                        break
                    tally.add(reply)
        except (OSError, ssl.SSLError):
            tally.add("connection error")


def smtp_guesser(port, context, source, deadline, tally):
    """AUTH PLAIN with wrong passwords over implicit TLS."""
    def connect():
        raw = socket.create_connection(("127.0.0.1", port), timeout=LOGIN_WAIT, source_address=(source, 0))
        return context.wrap_socket(raw, server_hostname="mail.test")

    def guess(sock, f, n):
        sock.sendall(b"AUTH PLAIN " + base64.b64encode(b"\0joe@example.com\0wrong-%d" % n) + b"\r\n")
        return f.readline()[:3].decode("latin-1")

    guesser(connect, b"220", guess, deadline, tally)


def pop3_guesser(port, source, deadline, tally):
    """USER and PASS with wrong passwords in plain text."""
    def connect():
        return socket.create_connection(("127.0.0.1", port), timeout=LOGIN_WAIT, source_address=(source, 0))

    def guess(sock, f, n):
        sock.sendall(b"USER joe@example.com\r\nPASS wrong-%d\r\n" % n)
        f.readline()
        return f.readline().rstrip(b"\r\n").decode("latin-1")

    guesser(connect, b"+OK", guess, deadline, tally)


def pop3_login(port, user, password, source="127.0.0.1"):
    """One POP3 login on a raw socket: the reply to PASS."""
    with socket.create_connection(("127.0.0.1", port), timeout=LOGIN_WAIT, source_address=(source, 0)) as sock:
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(b"USER %s\r\nPASS %s\r\n" % (user.encode(), password.encode()))
        f.readline()
        reply = f.readline().rstrip(b"\r\n").decode("latin-1")
        sock.sendall(b"QUIT\r\n")
        return reply


def smtp_login(port, context, user, password):
    """One AUTH PLAIN over implicit TLS from 127.0.0.1: the reply code."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=LOGIN_WAIT)
    with context.wrap_socket(raw, server_hostname="mail.test") as tls:
        f = tls.makefile("rb")
        f.readline()
        tls.sendall(b"AUTH PLAIN " + base64.b64encode(b"\0%s\0%s" % (user.encode(), password.encode())) + b"\r\n")
        return f.readline()[:3].decode("latin-1")


class Guessing(unittest.TestCase):
    """The guessing limits alone: the connection limits are set out of
    their way."""

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="kest-guess-")
        cert, key = make_certificate(cls.certdir)
        cls.context = ssl.create_default_context(cafile=cert)
        cls.smtps_port = free_port()
        cls.kest = KestInstance(["serverhostname mail.test", "tlscertificate " + cert, "tlskey " + key,
                                 "listen smtps 127.0.0.1:%d" % cls.smtps_port, "smtpconnectionsperminute 0",
                                 "pop3connectionsperminute 0", "pop3connectionsperpeer %d" % PARALLEL]).start()
        cls.kest.add_domain("example.com")
        for user in ("joe", "ann"):
            cls.kest.add_mailbox("%s@example.com" % user, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def test_parallel_guessing_is_bounded_and_the_owner_still_logs_in(self):
        smtp, pop3 = Tally(), Tally()
        deadline = time.monotonic() + ATTACK_SECONDS
        attackers = [threading.Thread(target=smtp_guesser, args=(self.smtps_port, self.context, "127.0.0.3",
                                                                  deadline, smtp)) for _ in range(PARALLEL)]
        attackers += [threading.Thread(target=pop3_guesser, args=(self.kest.pop3_port, "127.0.0.5", deadline, pop3))
                      for _ in range(PARALLEL)]
        for t in attackers:
            t.start()
        time.sleep(3)
        # The owner, from another address, during the attack.
        during = (smtp_login(self.smtps_port, self.context, "joe@example.com", PASSWORD),
                  pop3_login(self.kest.pop3_port, "joe@example.com", PASSWORD))
        for t in attackers:
            t.join()
        after = (smtp_login(self.smtps_port, self.context, "joe@example.com", PASSWORD),
                 pop3_login(self.kest.pop3_port, "joe@example.com", PASSWORD))

        summary = "SMTP %r, POP3 %r" % (smtp.counts, pop3.counts)
        print("\n%d s from one address over %d connections each: %s" % (ATTACK_SECONDS, PARALLEL, summary),
              file=sys.stderr)
        self.assertEqual(during, ("235", "+OK pass accepted"), summary)
        self.assertEqual(after, ("235", "+OK pass accepted"), summary)
        self.assertLessEqual(smtp.get("535"), 100, summary)
        self.assertLessEqual(pop3.get("-ERR Bad user name or password"), 100, summary)
        self.assertGreater(smtp.get("535"), 0, summary)
        self.assertEqual(smtp.get("235"), 0, summary)
        # Past the threshold the address is refused with a temporary error.
        self.assertGreater(smtp.get("454"), 0, summary)
        self.assertGreater(pop3.get("-ERR [SYS/TEMP] too many failed logins, try again later"), 0, summary)
        log = self.kest.log()
        self.assertIn("Login failure from 127.0.0.3 (SMTP): joe@example.com", log)
        self.assertIn("Login failure from 127.0.0.5 (POP3): joe@example.com", log)
        self.assertIn("Logins refused for 15 minutes from 127.0.0.3", log)
        self.assertIn("Logins refused for 15 minutes from 127.0.0.5", log)
        self.assertNotIn("wrong-", log)
        # Refused addresses stay refused, for the right password too.
        self.assertEqual(pop3_login(self.kest.pop3_port, "ann@example.com", PASSWORD, "127.0.0.5"),
                         "-ERR [SYS/TEMP] too many failed logins, try again later")

    def test_pop3_session_ends_after_three_failed_logins(self):
        with socket.create_connection(("127.0.0.1", self.kest.pop3_port), timeout=LOGIN_WAIT,
                                      source_address=("127.0.0.6", 0)) as sock:
            f = sock.makefile("rb")
            f.readline()
            replies = []
            for n in range(3):
                sock.sendall(b"USER ann@example.com\r\nPASS wrong-%d\r\n" % n)
                f.readline()
                replies.append(f.readline())
            self.assertEqual(replies, [b"-ERR Bad user name or password\r\n"] * 3)
            self.assertEqual(f.readline(), b"")  # closed
        self.assertTrue(self.kest.wait_for_log("[127.0.0.6] Too many failed logins... Disconnecting"))
        # A success clears the address's score: the next login does not wait.
        self.assertEqual(pop3_login(self.kest.pop3_port, "ann@example.com", PASSWORD, "127.0.0.6"),
                         "+OK pass accepted")
        start = time.monotonic()
        self.assertEqual(pop3_login(self.kest.pop3_port, "ann@example.com", PASSWORD, "127.0.0.6"),
                         "+OK pass accepted")
        self.assertLess(time.monotonic() - start, 0.9)


def connect(port, source):
    """A connection from source and the first line the server sends."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
    return sock, sock.makefile("rb").readline()


def closed(sock):
    sock.settimeout(10)
    try:
        return sock.recv(100) == b""
    except OSError:
        return True


class ConnectionLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kest = KestInstance(["smtpconnectionsperminute 30", "pop3connectionsperminute 30",
                                 "whitelist 127.0.0.10"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def test_simultaneous_connections_per_peer(self):
        for port, source, allowed, greeting, refusal in (
                (self.kest.smtp_port, "127.0.0.7", 20, b"220 ", b"421 4.7.0 Too many connections\r\n"),
                (self.kest.pop3_port, "127.0.0.8", 10, b"+OK", b"-ERR [SYS/TEMP] too many connections\r\n")):
            held = []
            try:
                for _ in range(allowed):
                    sock, line = connect(port, source)
                    held.append(sock)
                    self.assertTrue(line.startswith(greeting), line)
                sock, line = connect(port, source)
                self.assertEqual(line, refusal)
                self.assertTrue(closed(sock))
                sock.close()
                # Another address is not held back, and a connection that
                # ends makes room.
                other, line = connect(port, "127.0.0.9")
                other.close()
                self.assertTrue(line.startswith(greeting), line)
                held.pop().close()
                time.sleep(0.5)
                sock, line = connect(port, source)
                held.append(sock)
                self.assertTrue(line.startswith(greeting), line)
            finally:
                for sock in held:
                    sock.close()
        self.assertTrue(self.kest.wait_for_log("SMTP [127.0.0.7] Refused: too many connections from this address"))
        self.assertTrue(self.kest.wait_for_log("[127.0.0.8] Refused: too many connections from this address"))

    def test_new_connections_per_minute(self):
        lines = []
        for _ in range(31):
            sock, line = connect(self.kest.smtp_port, "127.0.0.11")
            sock.close()
            lines.append(line)
        self.assertTrue(all(line.startswith(b"220 ") for line in lines[:30]), lines)
        self.assertEqual(lines[30], b"421 4.7.0 Too many connections\r\n")

    def test_white_listed_and_authorised_peers_are_exempt(self):
        for source in ("127.0.0.10", "127.0.0.1"):
            held = []
            try:
                for _ in range(40):
                    sock, line = connect(self.kest.smtp_port, source)
                    held.append(sock)
                    self.assertTrue(line.startswith(b"220 "), (source, line))
            finally:
                for sock in held:
                    sock.close()


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
