"""TLS and login on the real kest SMTP server, driven by clients we did not
write (smtplib's starttls and SMTP_SSL, swaks, openssl s_client) and by raw
sockets for the attacks: STARTTLS injection, AUTH before TLS, a spoofed
sender after login, repeated wrong passwords, a stalled, a trickled and a
garbage handshake. The TLS profile with an RSA certificate (no suites
without forward secrecy, the server's order), keys that are encrypted or of
another certificate, the records a reply takes and the stall after the
handshake for clients that keep Nagle's algorithm on. Certificates are made
for each run."""

import base64
import os
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import (RecordCountingTls, assert_no_stall_with_nagle, make_certificate, make_rsa_certificate,
                          smtp_reply_complete, without_nagle)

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

    def test_trickled_handshake_ends_after_10_seconds(self):
        """A byte every half second is never quiet, but the handshake must
        end within 10 s all the same."""
        hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(500)
        with socket.create_connection(("127.0.0.1", self.smtps_port), timeout=5) as raw:
            start = time.monotonic()
            closed = False
            for byte in hello[:60]:
                try:
                    raw.sendall(bytes([byte]))
                except OSError:
                    closed = True
                    break
                if closed_within(raw, 0.5):
                    closed = True
                    break
            elapsed = time.monotonic() - start
        self.assertTrue(closed, "still open after %.0f s" % elapsed)
        self.assertGreater(elapsed, 9)
        self.assertTrue(self.kest.wait_for_log("TLS failed: handshake not finished within 10 s", 10))

    def test_ehlo_reply_in_one_record(self):
        """A TLS scanner's STARTTLS probe reads EHLO's reply from one record."""
        with socket.create_connection(("127.0.0.1", self.kest.smtp_port), timeout=20) as raw:
            f = raw.makefile("rb")
            read_reply(f)
            raw.sendall(b"EHLO x\r\nSTARTTLS\r\n")
            self.assertEqual(len(read_reply(f)), 4)
            self.assertEqual(read_reply(f), ["220 Ready to start TLS"])
            tls = RecordCountingTls(raw, self.context)
            tls.command(b"NOOP\r\n", smtp_reply_complete)  # after the session ticket
            reply, records = tls.command(b"EHLO x\r\n", smtp_reply_complete)
            self.assertEqual(reply.count(b"\r\n"), 4, reply)
            self.assertEqual(records, 1, reply)

    def test_no_stall_after_starttls_with_nagle(self):
        """smtplib leaves Nagle's algorithm on."""
        port = self.kest.smtp_port
        context = self.context

        def session(nagle):
            class Client(smtplib.SMTP):
                def _get_socket(self, host, port, timeout):
                    sock = super()._get_socket(host, port, timeout)
                    return sock if nagle else without_nagle(sock)
            with Client("127.0.0.1", port, timeout=30) as c:
                c.ehlo("x")
                c.starttls(context=context)
                c.ehlo("x")
                c.noop()

        assert_no_stall_with_nagle(self, session)

    def test_mail_after_starttls_needs_ehlo_and_received_records_the_session(self):
        with socket.create_connection(("127.0.0.1", self.kest.smtp_port), timeout=20,
                                      source_address=("127.0.0.2", 0)) as raw:
            f = raw.makefile("rb")
            read_reply(f)
            raw.sendall(b"EHLO client.test\r\n")
            read_reply(f)
            raw.sendall(b"STARTTLS\r\n")
            read_reply(f)
            tls = self.context.wrap_socket(raw, server_hostname="mail.test")
            tf = tls.makefile("rb")

            def command(line):
                tls.sendall(line.encode() + b"\r\n")
                return read_reply(tf)[-1]

            self.assertEqual(command("MAIL FROM:<joe@example.com>"),
                             "503 Bad sequence of commands: HELO or EHLO missing.")
            self.assertTrue(command("EHLO client.test").startswith("250 "))
            auth = base64.b64encode(b"\0joe@example.com\0" + PASSWORD.encode()).decode()
            self.assertTrue(command("AUTH PLAIN " + auth).startswith("235 "))
            # A null sender is no one's: after a login it reaches local mailboxes only.
            self.assertEqual(command("MAIL FROM:<>"), "250 Null Sender accepted.")
            self.assertTrue(command("RCPT TO:<far@elsewhere.test>").startswith("501 "))
            self.assertTrue(command("RCPT TO:<joe@example.com>").startswith("250 "))
            self.assertTrue(command("MAIL FROM:<joe@example.com>").startswith("250 "))
            self.assertTrue(command("RCPT TO:<ann@example.com>").startswith("250 "))
            self.assertTrue(command("DATA").startswith("354 "))
            self.assertTrue(command("Subject: received\r\n\r\nbody\r\n.").startswith("250 "))
            command("QUIT")
            tls.close()
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
            c.sendmail("x@foreign.test", ["ann@example.com"], b"Subject: second\r\n\r\nx\r\n")
        stored = self.stored("ann")
        first = re.search(rb"\tby mail\.test \(Kest Mail Server\) with ESMTPSA \(TLSv1\.3 TLS_\w+\)\r\n"
                          rb"\t\(authenticated as joe@example\.com\)\r\n\tid ([0-9A-F]{12}-\d+)\r\n", stored[-2])
        second = re.search(rb"\tby mail\.test \(Kest Mail Server\) with ESMTPS \(TLSv1\.3 TLS_\w+\)\r\n"
                           rb"\tid ([0-9A-F]{12}-\d+)\r\n", stored[-1])
        self.assertIsNotNone(first, stored[-2][:400])
        self.assertIsNotNone(second, stored[-1][:400])
        self.assertNotEqual(first.group(1), second.group(1))

    def test_kestctl_status_lists_the_tls_listeners(self):
        status = self.kest.kestctl("status")
        self.assertIn("smtps 127.0.0.1:%d: accepts connections" % self.smtps_port, status)

    def test_garbage_client_hello(self):
        with socket.create_connection(("127.0.0.1", self.smtps_port), timeout=5) as raw:
            raw.sendall(b"EHLO not-tls\r\n" + bytes(range(256)) * 4)
            self.assertTrue(closed_within(raw, 20))
        self.assertTrue(self.kest.wait_for_log("TLS failed: ", 10))
        # The server goes on serving TLS clients.
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps_port, timeout=30, context=self.context) as c:
            self.assertEqual(c.noop()[0], 250)


def s_client(port, *options):
    """An openssl s_client handshake on an implicit-TLS port: (exit status, output)."""
    result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief"] + list(options),
                            input="", capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout + result.stderr


class TlsProfile(unittest.TestCase):
    """With an RSA certificate: TLS 1.2 with forward secrecy and AEAD
    ciphers only, in the server's order; TLS 1.3; nothing older."""

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="kest-rsa-")
        cls.cert, cls.key = make_rsa_certificate(cls.certdir)
        cls.port = free_port()
        cls.kest = KestInstance(["tlscertificate " + cls.cert, "tlskey " + cls.key,
                                 "listen smtps 127.0.0.1:%d" % cls.port]).start()

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def test_openssl_refusals_and_the_servers_order(self):
        refused = (["-tls1_1"], ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], ["-tls1_2", "-cipher", "AES256-SHA256"],
                   ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"])
        for options in refused:
            status, output = s_client(self.port, *options)
            self.assertNotEqual(status, 0, (options, output))
        # The client would rather have AES-256 or ChaCha20; the server's
        # first choice wins.
        status, output = s_client(self.port, "-tls1_2", "-cipher",
                                  "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256")
        self.assertEqual(status, 0, output)
        self.assertIn("Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256", output)
        status, output = s_client(self.port, "-tls1_3")
        self.assertEqual(status, 0, output)
        self.assertIn("Protocol version: TLSv1.3", output)

    def test_python_clients(self):
        def handshake(maximum, ciphers=None):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(self.cert)
            context.maximum_version = maximum
            if ciphers:
                context.set_ciphers(ciphers)
            with socket.create_connection(("127.0.0.1", self.port), timeout=20) as raw:
                with context.wrap_socket(raw, server_hostname="mail.test") as tls:
                    return tls.version(), tls.cipher()[0]

        with self.assertRaises(ssl.SSLError):
            handshake(ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256:AES256-GCM-SHA384")
        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2), ("TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"))
        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_3)[0], "TLSv1.3")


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

    def test_encrypted_key_is_refused_without_a_prompt(self):
        """Started from a terminal, the child must not ask for a pass phrase
        (and wait for ever): it says the key is encrypted and does not start."""
        certdir = tempfile.mkdtemp(prefix="kest-encrypted-")
        key, cert = os.path.join(certdir, "key.pem"), os.path.join(certdir, "cert.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-aes256", "-pass", "pass:secret", "-out", key], check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-passin", "pass:secret", "-out", cert, "-days", "2",
                        "-subj", "/CN=mail.test"], check=True, capture_output=True)
        kest = KestInstance(["tlscertificate " + cert, "tlskey " + key])
        # script gives kest a terminal; its input is a pipe that never ends.
        terminal = subprocess.Popen(["script", "-qfec", os.path.join(kest.dir, "kest"), "/dev/null"],
                                    cwd=kest.dir, env=kest.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        try:
            refused = kest.wait_for_log("encrypted keys are not supported", 20)
        finally:
            # The parent under script is not kest.process: it is ended by
            # its pid file (and a child waiting at a prompt by force).
            pids = {}
            for name in ("kest.pid", "kest.child.pid"):
                with open(os.path.join(kest.dir, name)) as f:
                    pids[name] = int((f.read().split() or ["0"])[0])
            os.kill(pids["kest.pid"], signal.SIGTERM)
            try:
                output = terminal.communicate(timeout=30)[0].decode("latin-1")
            except subprocess.TimeoutExpired:
                for pid in pids.values():
                    if pid and os.path.realpath("/proc/%d/cwd" % pid) == os.path.realpath(kest.dir):
                        os.kill(pid, signal.SIGKILL)
                output = terminal.communicate(timeout=30)[0].decode("latin-1")
            log = kest.log()
            kest.close()
            shutil.rmtree(certdir, ignore_errors=True)
        self.assertTrue(refused, log + output)
        self.assertNotIn("pass phrase", output.lower())
        self.assertIn("the key file %s is encrypted: encrypted keys are not supported" % key, output)

    def test_key_of_another_certificate_is_called_that(self):
        certdir = tempfile.mkdtemp(prefix="kest-mismatch-")
        cert, _ = make_certificate(certdir)
        _, other_key = make_rsa_certificate(certdir)
        kest = KestInstance(["tlscertificate " + cert, "tlskey " + other_key])
        try:
            with self.assertRaises(RuntimeError):
                kest.start(seconds=8)
            log = kest.log()
        finally:
            kest.close()
            shutil.rmtree(certdir, ignore_errors=True)
        self.assertIn("the key file %s does not match the certificate %s" % (other_key, cert), log)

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
