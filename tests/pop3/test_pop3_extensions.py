"""POP3 with pop3extensions on, against clients we did not write: poplib's
CAPA and TOP, and fetchmail in its default mode (delete after fetch, no
fetchall), which reads every message through TOP and fetches nothing from a
server without it."""

import poplib
import shutil
import tempfile
import unittest

from mail_clients import ADDED_LINES, AWKWARD_BODY, PASSWORD, MailboxClientTest, message, run_fetchmail


class Pop3Extensions(MailboxClientTest):
    CONFIG = ["pop3extensions on"]
    USERS = ["joe", "fred"]

    def test_poplib_capa_and_top(self):
        sent = self.send(message("poplib top", AWKWARD_BODY * 4000), "joe@example.com")
        head, body = sent.split(b"\r\n\r\n", 1)
        body_lines = body.split(b"\r\n")
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=60)
        try:
            self.assertEqual(pop.capa(), {"USER": [], "UIDL": [], "TOP": []})
            pop.user("joe@example.com")
            pop.pass_(PASSWORD)
            for lines in (0, 1, 3, 7, 20000, 1000000):
                _, got, _ = pop.top(1, lines)
                got_head = b"\r\n".join(got[:got.index(b"")]) + b"\r\n"
                self.assertEqual(got_head[ADDED_LINES.match(got_head).end():], head + b"\r\n")
                want = body_lines[:min(lines, len(body_lines) - 1)]
                self.assertEqual(got[got.index(b"") + 1:], want, "TOP 1 %d" % lines)
            self.assertEqual(pop.capa(), {"USER": [], "UIDL": [], "TOP": []})
        finally:
            pop.quit()
        self.assertEqual(len(self.kest.stored_messages("example.com", "joe")), 1, "TOP removes nothing")

    def test_fetchmail_default_mode_fetches_and_deletes(self):
        if not shutil.which("fetchmail"):
            self.skipTest("fetchmail is not installed (scripts/deps.sh test installs it)")
        sent = [self.send(message("fetchmail %d" % i, AWKWARD_BODY * (1 + 2000 * i)), "fred@example.com")
                for i in range(2)]
        work = tempfile.mkdtemp(prefix="kest-fetchmail-")
        try:
            status, transcript, collected = run_fetchmail(work, self.kest.pop3_port, "fred@example.com", PASSWORD,
                                                          args=["--sslproto", ""])
            self.assertEqual(status, 0, transcript)
            self.assertIn("POP3> TOP 1", transcript)
            self.assertEqual(len(collected), 2, transcript)
            for got, want in zip(collected, sent):
                self.assert_as_sent(got, want)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(self.kest.stored_messages("example.com", "fred"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
