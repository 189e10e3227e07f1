"""Mail sent to the real kest with smtplib and collected over POP3 by clients
we did not write: Python's poplib and fetchmail. What they collect is the
message exactly as sent, behind the Return-Path and Received lines the
server puts in front."""

import email.message
import email.policy
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from kest_instance import KestInstance

# Return-Path and the four lines of the Received block.
ADDED_LINES = re.compile(rb"\AReturn-Path: <[^>]*>\r\nReceived: [^\r]*\r\n(\t[^\r]*\r\n){3}")
PASSWORD = "s3cret"


def message(subject, body):
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "ann@foreign.test"
    msg["To"] = "joe@example.com"
    msg["Subject"] = subject
    msg.set_content(body)
    return msg


# Lines that a careless server would end the response at or mangle.
AWKWARD_BODY = "First line\n.\n.starts with a dot\n..two dots\n. dot and blank\nlast line\n"


class RealPop3Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kest = KestInstance(["serverhostname mail.test"]).start()
        cls.kest.kestctl("domain", "add", "example.com")
        for user in ("joe", "fred"):
            cls.kest.kestctl("mailbox", "add", "%s@example.com" % user, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def send(self, msg, to):
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=60) as client:
            self.assertEqual(client.send_message(msg, to_addrs=[to]), {})
        return msg.as_bytes()

    def assert_as_sent(self, collected, sent):
        added = ADDED_LINES.match(collected)
        self.assertIsNotNone(added, collected[:400])
        self.assertEqual(collected[added.end():], sent)

    def test_poplib(self):
        sent = [self.send(message("poplib %d" % i, AWKWARD_BODY * (1 + 3000 * i)), "joe@example.com")
                for i in range(2)]
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=60)
        try:
            self.assertEqual(pop.getwelcome(), b"+OK POP3 Kest Mail Server Ready")
            pop.user("joe@example.com")
            pop.pass_(PASSWORD)
            count, size = pop.stat()
            self.assertEqual(count, 2)
            _, listing, _ = pop.list()
            sizes = [int(line.split()[1]) for line in listing]
            self.assertEqual(sum(sizes), size)
            for number, want in enumerate(sent, 1):
                _, lines, _ = pop.retr(number)
                self.assert_as_sent(b"".join(line + b"\r\n" for line in lines), want)
                pop.dele(number)
        finally:
            pop.quit()
        self.assertEqual(self.kest.stored_messages("example.com", "joe"), [])

    def test_fetchmail(self):
        fetchmail = shutil.which("fetchmail")
        if not fetchmail:
            self.skipTest("fetchmail is not installed (scripts/deps.sh test installs it)")
        sent = [self.send(message("fetchmail %d" % i, AWKWARD_BODY * (1 + 2000 * i)), "fred@example.com")
                for i in range(2)]
        work = tempfile.mkdtemp(prefix="kest-fetchmail-")
        try:
            out = os.path.join(work, "out")
            os.mkdir(out)
            # The delivery agent writes each message to its own file.
            mda = os.path.join(work, "mda.sh")
            with open(mda, "w") as f:
                f.write('#!/bin/sh\ncat > "%s/$1"\n' % out)
            os.chmod(mda, 0o755)
            rc = os.path.join(work, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll 127.0.0.1 port %d proto pop3 uidl timeout 60\n'
                        '  user "fred@example.com" there with password "%s"\n'
                        '  mda "%s %%F-$$-%%T" no stripcr no rewrite fetchall\n'
                        % (self.kest.pop3_port, PASSWORD, mda))
            os.chmod(rc, 0o600)
            env = dict(os.environ, HOME=work, FETCHMAILHOME=work)
            result = subprocess.run([fetchmail, "-f", rc, "--idfile", os.path.join(work, "ids"), "--nosyslog",
                                     "--nodetach", "-d0", "-v", "--invisible", "--sslproto", "", "--auth", "password"],
                                    capture_output=True, env=env, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")
                             + result.stderr.decode(errors="replace"))
            collected = []
            for name in os.listdir(out):
                with open(os.path.join(out, name), "rb") as f:
                    collected.append(f.read())
            self.assertEqual(len(collected), 2, os.listdir(out))
            # The second message is the longer one.
            for got, want in zip(sorted(collected, key=len), sent):
                self.assert_as_sent(got, want)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        # fetchmail deletes what it has collected.
        self.assertEqual(self.kest.stored_messages("example.com", "fred"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
