"""TLS and login on the real kest SMTP server, driven by clients we did not
write (smtplib's starttls and SMTP_SSL, swaks, openssl s_client) and by raw
sockets for the attacks: STARTTLS injection, AUTH before TLS, a spoofed
sender after login, repeated wrong passwords, a stalled and a garbage
handshake. A certificate is made for each run."""

import base64
import os
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import make_certificate

PASSWORD = "s3cret-pw"


def client_context(cert):
    """Verifies the server against the test certificate."""
    context = ssl.create_default_context(cafile=cert)
    return context


def read_reply(sock_file):
    """One (possibly multi-line) reply as a list of lines."""
    lines = []
    while True:
        line = sock_file.readline()
        if not line:
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))
        if len(line) < 4 or line[3:4] != b"-":
            return lines


def closed_within(sock, seconds):
    """True when the peer closes (or resets) the connection in time."""
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:  # reset, or a TLS alert
        return True


class TlsSmtp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="kest-tls-")
        cls.cert, cls.key = make_certificate(cls.certdir)
        cls.smtps_port = socket.socket()
        cls.smtps_port.bind(("127.0.0.1", 0))
        port = cls.smtps_port.getsockname()[1]
        cls.smtps_port.close()
        cls.smtps_port = port
        cls.kest = KestInstance(["serverhostname mail.test", "tlscertificate " + cls.cert, "tlskey " + cls.key,
                                 "listen smtps 127.0.0.1:%d" % port, "tcpidletime 3000"]).start()
        cls.kest.add_domain("example.com")
        cls.kest.add_mailbox("joe@example.com", PASSWORD)
        cls.kest.kestctl("mailbox", "add", "ann@example.com", "other-pw", "--alias", "annie")
        cls.context = client_context(cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def stored(self, user):
        return self.kest.stored_messages("example.com", user)

    def test_smtplib_starttls_login_and_relay(self):
        before = len(self.stored("joe"))
        # A peer off the trusted addresses: only the login lets it relay.
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30, source_address=("127.0.0.2", 0)) as c:
            code, text = c.ehlo("client.test")
            self.assertEqual(code, 250)
            self.assertTrue(c.has_extn("starttls"))
            self.assertFalse(c.has_extn("auth"))
            self.assertEqual(c.esmtp_features["size"], "100000000")
            self.assertTrue(c.has_extn("8bitmime"))
            self.assertFalse(c.has_extn("enhancedstatuscodes"))
            c.starttls(context=self.context)
            c.ehlo("client.test")
            self.assertFalse(c.has_extn("starttls"))
            self.assertEqual(c.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
            c.login("joe@example.com", PASSWORD)
            refused = c.sendmail("joe@example.com", ["joe@example.com", "far@elsewhere.test"],
                                 b"Subject: over tls\r\n\r\nencrypted body\r\n")
            self.assertEqual(refused, {})
            # Many TLS records, each larger than one read: nothing lost or reordered.
            big = b"Subject: big\r\n\r\n" + b"".join(b"%08d " % i + b"y" * 90 + b"\r\n" for i in range(30000))
            self.assertEqual(c.sendmail("joe@example.com", ["joe@example.com"], big), {})
        stored = self.stored("joe")
        self.assertEqual(len(stored), before + 2)
        self.assertIn(b"encrypted body\r\n", stored[-2])
        self.assertTrue(stored[-1].endswith(big), stored[-1][-200:])
        log = self.kest.log()
        self.assertIn("TLS started: TLSv1.3", log)
        self.assertIn("Login: joe@example.com", log)
        self.assertNotIn(PASSWORD, log)

    def test_smtp_ssl_login_methods(self):
        for mechanism in ("PLAIN", "LOGIN"):
            with self.subTest(mechanism=mechanism):
                before = len(self.stored("ann"))
                with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
                    c.ehlo("client.test")
                    c.user, c.password = "ann@example.com", "other-pw"
                    code, _ = c.auth(mechanism, getattr(c, "auth_" + mechanism.lower()))
                    self.assertEqual(code, 235)
                    # An alias of the logged-in mailbox is one of its own addresses.
                    c.sendmail("annie@example.com", ["joe@example.com", "ann@example.com"],
                               b"Subject: ssl\r\n\r\nx\r\n")
                self.assertEqual(len(self.stored("ann")), before + 1)

    def test_swaks_tls_auth(self):
        swaks = shutil.which("swaks")
        self.assertTrue(swaks, "swaks is not installed (the test command installs it)")
        before = len(self.stored("joe"))
        result = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(self.kest.smtp_port), "--tls",
                                 "--auth", "LOGIN", "--auth-user", "joe@example.com", "--auth-password", PASSWORD,
                                 "--from", "joe@example.com", "--to", "joe@example.com"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("235 Authentication successful", result.stdout)
        self.assertEqual(len(self.stored("joe")), before + 1)

    def test_openssl_s_client_starttls(self):
        result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.kest.smtp_port,
                                 "-starttls", "smtp", "-CAfile", self.cert, "-verify_return_error",
                                 "-crlf", "-quiet"],
                                input="EHLO probe.test\nQUIT\n", capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("250-AUTH PLAIN LOGIN", result.stdout)
        self.assertIn("221 ", result.stdout)

    def test_starttls_drops_injected_commands(self):
        with socket.create_connection(("127.0.0.1", self.kest.smtp_port), timeout=20) as raw:
            f = raw.makefile("rb")
            read_reply(f)
            raw.sendall(b"EHLO x\r\n")
            read_reply(f)
            # The command and a second one in the same packet: the second was
            # sent in plain text and must never count as sent under TLS.
            raw.sendall(b"STARTTLS\r\nMAIL FROM:<injected@evil.test>\r\n")
            self.assertEqual(read_reply(f), ["220 Ready to start TLS"])
            tls = self.context.wrap_socket(raw, server_hostname="mail.test")
            tf = tls.makefile("rb")
            tls.sendall(b"RCPT TO:<joe@example.com>\r\n")
            # No sender was taken: the session starts afresh under TLS.
            tls.sendall(b"DATA\r\n")
            replies = [read_reply(tf)[-1], read_reply(tf)[-1]]
            self.assertTrue(replies[1].startswith("503 Bad sequence of commands: Mail From missing"), replies)
            tls.sendall(b"QUIT\r\n")
            read_reply(tf)
        self.assertNotIn("injected@evil.test", self.kest.log())

    def test_auth_refused_before_tls(self):
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30, source_address=("127.0.0.2", 0)) as c:
            c.ehlo("x")
            code, text = c.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0joe@example.com\0" +
                                                                     PASSWORD.encode()).decode())
            self.assertEqual((code, text), (530, b"Must issue a STARTTLS command first"))
            code, _ = c.docmd("MAIL FROM:<joe@example.com>")
            code, _ = c.docmd("RCPT TO:<far@elsewhere.test>")
            self.assertEqual(code, 550)  # not authorised: a hosted sender may not relay

    def test_spoofed_sender_after_login_refused(self):
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
            c.login("joe@example.com", PASSWORD)
            for sender in ("ann@example.com", "annie@example.com", "boss@elsewhere.test"):
                code, text = c.docmd("MAIL FROM:<%s>" % sender)
                self.assertEqual(code, 550, sender)
                self.assertIn(b"not yours", text)
            code, _ = c.docmd("MAIL FROM:<JOE@example.com>")
            self.assertEqual(code, 250)
        self.assertIn("Sender refused for login joe@example.com: boss@elsewhere.test", self.kest.log())

    def test_wrong_passwords_counted_then_closed(self):
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
            c.ehlo("x")
            # One mechanism per attempt (login() would try each in turn).
            for attempt, user in enumerate(["joe@example.com"] * 3 + ["nobody@example.com"]):
                c.user, c.password = user, "wrong-%d" % attempt
                with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                    c.auth("PLAIN", c.auth_plain, initial_response_ok=attempt % 2 == 0)
                self.assertEqual(refused.exception.smtp_code, 535)
            with self.assertRaises((smtplib.SMTPServerDisconnected, OSError)):
                c.noop()
        self.assertTrue(self.kest.wait_for_log("Too many failed logins... Disconnecting", 10))
        log = self.kest.log()
        self.assertIn("Login failed: joe@example.com (bad password)", log)
        self.assertIn("Login failed: nobody@example.com (no such mailbox)", log)
        self.assertNotIn("wrong-", log)

    def test_stalled_handshake_dropped_by_idle_check(self):
        with socket.create_connection(("127.0.0.1", self.smtps_port), timeout=5) as raw:
            raw.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a ClientHello that never ends
            self.assertTrue(closed_within(raw, 30))
        # The log reaches the file at the end of the server's pass.
        self.assertTrue(self.kest.wait_for_log("Idle time expired... Disconnecting", 10))

    def test_garbage_client_hello(self):
        with socket.create_connection(("127.0.0.1", self.smtps_port), timeout=5) as raw:
            raw.sendall(b"EHLO not-tls\r\n" + bytes(range(256)) * 4)
            self.assertTrue(closed_within(raw, 20))
        self.assertTrue(self.kest.wait_for_log("TLS failed: ", 10))
        # The server goes on serving TLS clients.
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
            self.assertEqual(c.noop()[0], 250)


class StartUpSettings(unittest.TestCase):
    def test_no_tls_commands_and_single_line_ehlo(self):
        with KestInstance(["serverhostname mail.test"]) as kest:
            with socket.create_connection(("127.0.0.1", kest.smtp_port), timeout=20) as raw:
                f = raw.makefile("rb")
                read_reply(f)
                for command, expected in ((b"EHLO x", "250 "), (b"STARTTLS", "500 "), (b"AUTH PLAIN", "500 ")):
                    raw.sendall(command + b"\r\n")
                    reply = read_reply(f)
                    self.assertEqual(len(reply), 1, reply)
                    self.assertTrue(reply[0].startswith(expected), (command, reply))

    def test_kestctl_selfsigned_for_a_first_start(self):
        kest = KestInstance(["listen smtps 127.0.0.1:%d" % free_port()])
        try:
            out = kest.kestctl("tls", "selfsigned", "first.test")
            self.assertIn("tlscertificate kest-cert.pem", out)
            self.assertEqual(os.stat(os.path.join(kest.dir, "kest-key.pem")).st_mode & 0o077, 0)
            with self.assertRaises(RuntimeError):  # never over an existing key
                kest.kestctl("tls", "selfsigned", "first.test")
            with open(os.path.join(kest.dir, "kest.cfg"), "a") as f:
                f.write("tlscertificate kest-cert.pem\r\ntlskey kest-key.pem\r\n")
            kest.start()
            port = int(kest.log().split("(TLS)")[0].rsplit(":", 1)[1])
            context = ssl.create_default_context(cafile=os.path.join(kest.dir, "kest-cert.pem"))
            with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
                with context.wrap_socket(raw, server_hostname="first.test") as tls:
                    self.assertTrue(tls.recv(100).startswith(b"220 "))
        finally:
            kest.close()

    def test_unreadable_certificate_stops_the_start(self):
        kest = KestInstance(["tlscertificate missing-cert.pem"])
        try:
            with self.assertRaises(RuntimeError):
                kest.start(seconds=8)
        finally:
            kest.stop()
            with open(os.path.join(kest.dir, "stderr.txt"), "rb") as f:
                stderr = f.read().decode("latin-1")
            log = kest.log()
            kest.close()
        self.assertIn("cannot read the certificate file", stderr)
        self.assertIn("cannot read the certificate file", log)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
