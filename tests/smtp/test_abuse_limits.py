"""Password guessing and connection floods against the real kest, as an
attacker would try them: 20 parallel connections from one address guessing
SMTP AUTH (over TLS), POP3 and IMAP (imaplib over TLS) passwords for 10 s,
while the owner of the account logs in from another address; POP3 and IMAP
sessions that keep guessing; more connections from one address than the
limits allow, at once and per minute; and the addresses the limits leave
alone. Loopback addresses other than 127.0.0.1 play the outside peers."""

import base64
import contextlib
import functools
import imaplib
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


def guesser(session, guess, deadline, tally):
    """Guesses passwords until the deadline, reconnecting whenever the
    server closes; tallies the replies. session() opens a connection: a
    context giving what guess(it, n) works on, or None when the server
    refused the connection."""
    n = 0
    while time.monotonic() < deadline:
        try:
            with session() as opened:
                if opened is None:
                    tally.add("refused connection")
                    continue
                while time.monotonic() < deadline:
                    n += 1
                    reply = guess(opened, n)
                    if not reply:
                        break
                    tally.add(reply)
        except (OSError, ssl.SSLError, imaplib.IMAP4.error):
            tally.add("connection error")


def plain_connect(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=LOGIN_WAIT, source_address=(source, 0))


def tls_connect(port, context, source):
    """Implicit TLS, the certificate checked for mail.test."""
    return context.wrap_socket(plain_connect(port, source), server_hostname="mail.test")


@contextlib.contextmanager
def greeted(sock, greeting):
    """A raw session: the socket and its reader once the server greeted,
    None when its first line was something else."""
    with sock:
        f = sock.makefile("rb")
        yield (sock, f) if f.readline().startswith(greeting) else None


def smtp_guess(opened, n):
    """AUTH PLAIN with a wrong password: the reply's code."""
    sock, f = opened
    sock.sendall(b"AUTH PLAIN " + base64.b64encode(b"\0joe@example.com\0wrong-%d" % n) + b"\r\n")
    return f.readline()[:3].decode("latin-1")


def pop3_guess(opened, n, user="joe@example.com"):
    """USER and PASS with a wrong password: the reply to PASS, "" once
    the server has closed."""
    sock, f = opened
    try:
        sock.sendall(b"USER %s\r\nPASS wrong-%d\r\n" % (user.encode(), n))
        f.readline()
        return f.readline().rstrip(b"\r\n").decode("latin-1")
    except OSError:
        return ""


class Imap4From(imaplib.IMAP4_SSL):
    """imaplib over implicit TLS from a chosen loopback address."""

    def __init__(self, port, context, source):
        self.source = source
        super().__init__("127.0.0.1", port, ssl_context=context, timeout=LOGIN_WAIT)

    def _create_socket(self, timeout):
        return tls_connect(self.port, self.ssl_context, self.source)


@contextlib.contextmanager
def imap_session(port, context, source):
    """An imaplib client, None when the server refused the connection."""
    try:
        client = Imap4From(port, context, source)
    except imaplib.IMAP4.error:
        client = None
    try:
        yield client
    finally:
        if client is not None:
            client.shutdown()


def imap_login(client, user, password):
    """LOGIN through imaplib: "OK", the text of its refusal, or "" once the
    server has closed."""
    try:
        return client.login(user, password)[0]
    except imaplib.IMAP4.abort:
        return ""
    except imaplib.IMAP4.error as e:
        text = e.args[0]
        return text.decode("latin-1") if isinstance(text, bytes) else text


def imap_guess(client, n, user="joe@example.com"):
    return imap_login(client, user, "wrong-%d" % n)


def pop3_login(port, user, password, source="127.0.0.1"):
    """One POP3 login on a raw socket: the reply to PASS."""
    with plain_connect(port, source) as sock:
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(b"USER %s\r\nPASS %s\r\n" % (user.encode(), password.encode()))
        f.readline()
        reply = f.readline().rstrip(b"\r\n").decode("latin-1")
        sock.sendall(b"QUIT\r\n")
        return reply


def imap_owner_login(port, context, user, password, source="127.0.0.1"):
    """One imaplib login over implicit TLS: "OK" or the refusal's text."""
    with imap_session(port, context, source) as client:
        return imap_login(client, user, password)


def smtp_login(port, context, user, password):
    """One AUTH PLAIN over implicit TLS from 127.0.0.1: the reply code."""
    with tls_connect(port, context, "127.0.0.1") as tls:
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
        cls.smtps_port, cls.imaps_port = free_port(), free_port()
        cls.kest = KestInstance(["serverhostname mail.test", "tlscertificate " + cert, "tlskey " + key,
                                 "listen smtps 127.0.0.1:%d" % cls.smtps_port,
                                 "listen imaps 127.0.0.1:%d" % cls.imaps_port, "smtpconnectionsperminute 0",
                                 "pop3connectionsperminute 0", "pop3connectionsperpeer %d" % PARALLEL,
                                 "imapconnectionsperminute 0", "imapconnectionsperpeer %d" % PARALLEL]).start()
        cls.kest.add_domain("example.com")
        for user in ("joe", "ann", "sue"):
            cls.kest.add_mailbox("%s@example.com" % user, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    # Per protocol: its session from an address (see guesser), its guess,
    # and its owner's login from an address.
    def protocols(self):
        return {
            "SMTP": (lambda source: greeted(tls_connect(self.smtps_port, self.context, source), b"220"), smtp_guess,
                     lambda user, source: smtp_login(self.smtps_port, self.context, user, PASSWORD)),
            "POP3": (lambda source: greeted(plain_connect(self.kest.pop3_port, source), b"+OK"), pop3_guess,
                     lambda user, source: pop3_login(self.kest.pop3_port, user, PASSWORD, source)),
            "IMAP": (lambda source: imap_session(self.imaps_port, self.context, source), imap_guess,
                     lambda user, source: imap_owner_login(self.imaps_port, self.context, user, PASSWORD, source)),
        }

    def test_parallel_guessing_is_bounded_and_the_owner_still_logs_in(self):
        # Each protocol guessed at from an address of its own; the replies
        # to a wrong password, to the right one, and to a refused address.
        attacks = (("SMTP", "127.0.0.3", "535", "235", "454"),
                   ("POP3", "127.0.0.5", "-ERR Bad user name or password", "+OK pass accepted",
                    "-ERR [SYS/TEMP] too many failed logins, try again later"),
                   ("IMAP", "127.0.0.4", "[AUTHENTICATIONFAILED] Authentication failed", "OK",
                    "[UNAVAILABLE] Too many failed logins from this address, try again later"))
        protocols = self.protocols()
        tallies = {name: Tally() for name, *_ in attacks}
        deadline = time.monotonic() + ATTACK_SECONDS
        attackers = [threading.Thread(target=guesser, args=(functools.partial(protocols[name][0], source),
                                                            protocols[name][1], deadline, tallies[name]))
                     for name, source, *_ in attacks for _ in range(PARALLEL)]
        for t in attackers:
            t.start()
        time.sleep(3)
        # The owner, from another address, during the attack.
        during = [protocols[name][2]("joe@example.com", "127.0.0.1") for name, *_ in attacks]
        for t in attackers:
            t.join()
        after = [protocols[name][2]("joe@example.com", "127.0.0.1") for name, *_ in attacks]

        summary = ", ".join("%s %r" % (name, tallies[name].counts) for name, *_ in attacks)
        print("\n%d s from one address over %d connections each: %s" % (ATTACK_SECONDS, PARALLEL, summary),
              file=sys.stderr)
        accepted = [ok for _, _, _, ok, _ in attacks]
        self.assertEqual(during, accepted, summary)
        self.assertEqual(after, accepted, summary)
        log = self.kest.log()
        for name, source, wrong, right, refused in attacks:
            tally = tallies[name]
            self.assertLessEqual(tally.get(wrong), 100, summary)
            self.assertGreater(tally.get(wrong), 0, summary)
            self.assertEqual(tally.get(right), 0, summary)
            # Past the threshold the address is refused with a temporary error.
            self.assertGreater(tally.get(refused), 0, summary)
            self.assertIn("Login failure from %s (%s): joe@example.com" % (source, name), log)
            self.assertIn("Logins refused for 15 minutes from %s" % source, log)
        self.assertNotIn("wrong-", log)
        # Refused addresses stay refused, for the right password too.
        self.assertEqual(protocols["POP3"][2]("ann@example.com", "127.0.0.5"), attacks[1][4])
        self.assertEqual(protocols["IMAP"][2]("ann@example.com", "127.0.0.4"), attacks[2][4])

    def test_pop3_and_imap_sessions_end_after_three_failed_logins(self):
        protocols = self.protocols()
        # An account each: more failures of one account would slow its
        # logins from everywhere.
        for name, source, user, wrong, right in (
                ("POP3", "127.0.0.6", "ann@example.com", "-ERR Bad user name or password", "+OK pass accepted"),
                ("IMAP", "127.0.0.16", "sue@example.com", "[AUTHENTICATIONFAILED] Authentication failed", "OK")):
            session, guess, login = protocols[name]
            with session(source) as opened:
                replies = [guess(opened, n, user) for n in range(3)]
                self.assertEqual(replies, [wrong] * 3, name)
                self.assertEqual(guess(opened, 3, user), "", name)  # closed
            self.assertTrue(self.kest.wait_for_log("[%s] Too many failed logins... Disconnecting" % source), name)
            # A success clears the address's score: the next login does not wait.
            self.assertEqual(login(user, source), right, name)
            start = time.monotonic()
            self.assertEqual(login(user, source), right, name)
            self.assertLess(time.monotonic() - start, 0.9, name)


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
        cls.imap_port = free_port()
        cls.kest = KestInstance(["smtpconnectionsperminute 30", "pop3connectionsperminute 30",
                                 "listen imap 127.0.0.1:%d" % cls.imap_port, "whitelist 127.0.0.10"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def test_simultaneous_connections_per_peer(self):
        for port, source, allowed, greeting, refusal in (
                (self.kest.smtp_port, "127.0.0.7", 20, b"220 ", b"421 4.7.0 Too many connections\r\n"),
                (self.kest.pop3_port, "127.0.0.8", 10, b"+OK", b"-ERR [SYS/TEMP] too many connections\r\n"),
                (self.imap_port, "127.0.0.12", 10, b"* OK", b"* BYE [UNAVAILABLE] too many connections\r\n")):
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
        self.assertTrue(self.kest.wait_for_log("[127.0.0.12] Refused: too many connections from this address"))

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
