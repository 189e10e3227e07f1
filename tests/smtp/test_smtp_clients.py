"""Mail sent to the real kest by clients we did not write: Python's smtplib
and swaks. The stored message is the message as sent, with the Return-Path
line and the four Received lines in front and dot-stuffed lines restored."""

import email.message
import email.policy
import re
import shutil
import smtplib
import subprocess
import sys
import unittest

from kest_instance import KestInstance

RECEIVED = (rb"Return-Path: <%s>\r\n"
            rb"Received: from 127\.0\.0\.1 \(\[127\.0\.0\.1\] helo=[^)]*\)\r\n"
            rb"\tby mail\.test \(Kest Mail Server\) with ESMTP\r\n"
            rb"\tid [0-9A-F]{12}-\d+\r\n"
            rb"\tfor %s; \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d -0000\r\n")


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kest = KestInstance(["serverhostname mail.test"]).start()
        cls.kest.kestctl("domain", "add", "example.com")
        cls.kest.kestctl("mailbox", "add", "joe@example.com", "secret")

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def test_smtplib_send_message(self):
        msg = email.message.EmailMessage(policy=email.policy.SMTP)
        msg["From"] = "ann@foreign.test"
        msg["To"] = "joe@example.com"
        msg["Subject"] = "Hello from smtplib"
        msg.set_content("First line\n.starts with a dot\n.\n..two dots\nlast line\n")
        before = len(self.kest.stored_messages("example.com", "joe"))
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30) as client:
            refused = client.send_message(msg)
        self.assertEqual(refused, {})
        stored = self.kest.stored_messages("example.com", "joe")
        self.assertEqual(len(stored), before + 1)
        sent = msg.as_bytes()
        prefix = re.match(RECEIVED % (rb"ann@foreign\.test", rb"joe@example\.com"), stored[-1])
        self.assertIsNotNone(prefix, stored[-1][:400])
        self.assertEqual(stored[-1][prefix.end():], sent)

    def test_swaks(self):
        swaks = shutil.which("swaks")
        if not swaks:
            self.fail("swaks is not installed (the test command installs it)")
        before = len(self.kest.stored_messages("example.com", "joe"))
        body = "swaks body\n.dot line\nend"
        result = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(self.kest.smtp_port),
                                 "--from", "bob@foreign.test", "--to", "joe@example.com",
                                 "--header", "Subject: from swaks", "--body", body],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("250 Message received", result.stdout)
        stored = self.kest.stored_messages("example.com", "joe")
        self.assertEqual(len(stored), before + 1)
        self.assertIsNotNone(re.match(RECEIVED % (rb"bob@foreign\.test", rb"joe@example\.com"), stored[-1]))
        self.assertIn(b"Subject: from swaks\r\n", stored[-1])
        self.assertIn(b"swaks body\r\n.dot line\r\nend\r\n", stored[-1])

    def test_swaks_refused_relay_from_outside(self):
        swaks = shutil.which("swaks")
        if not swaks:
            self.fail("swaks is not installed (the test command installs it)")
        result = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(self.kest.smtp_port),
                                 "--local-interface", "127.0.0.2", "--from", "x@foreign.test",
                                 "--to", "someone@elsewhere.test"],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("501 ", result.stdout)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
