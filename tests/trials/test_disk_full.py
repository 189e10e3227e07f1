"""Disk-full trial: the store, the queue and the message files on a small
file system (a size-limited tmpfs), filled until writes fail. SMTP must then
answer 4xx and never 250 for what it could not store, leave nothing
half-written visible, and serve again once space is freed. Needs root to
mount the file system; without it the test is skipped."""

import glob
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

from kest_instance import KestInstance

SIZE_MB = 12


def message(n, size):
    body = (b"line %d of a message that fills the disk\r\n" % n) * (size // 40 + 1)
    return b"Subject: fill %d\r\n\r\n" % n + body[:size] + b"\r\n"


class DiskFull(unittest.TestCase):
    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="kest-full-")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % SIZE_MB, "tmpfs", self.mount],
                                capture_output=True)
        if result.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a small file system here: %s" % result.stderr.decode().strip())
        for sub in ("MailBox", "Queue", "tmp"):
            os.mkdir(os.path.join(self.mount, sub))

    def tearDown(self):
        subprocess.run(["umount", "-l", self.mount])
        shutil.rmtree(self.mount, ignore_errors=True)

    def stored(self):
        """Every message file of joe's mailbox, new/ and cur/."""
        found = []
        for folder in ("new", "cur"):
            for path in glob.glob(os.path.join(self.mount, "MailBox", "**", "joe", folder, "*"), recursive=True):
                with open(path, "rb") as f:
                    found.append(f.read())
        return found

    def send(self, kest, n, size, recipients):
        try:
            with smtplib.SMTP("127.0.0.1", kest.smtp_port, timeout=60) as client:
                client.sendmail("ann@outside.test", recipients, message(n, size))
            return 250
        except smtplib.SMTPResponseException as e:
            return e.smtp_code
        except smtplib.SMTPRecipientsRefused as e:
            return min(code for code, _ in e.recipients.values())

    def test_full_disk_answers_4xx_and_recovers(self):
        env = {"KEST_MAILBOX_DIR": os.path.join(self.mount, "MailBox"), "TMPDIR": os.path.join(self.mount, "tmp")}
        kest = KestInstance(env=env)
        try:
            os.rmdir(os.path.join(kest.dir, "Queue"))
            os.symlink(os.path.join(self.mount, "Queue"), os.path.join(kest.dir, "Queue"))
            kest.start()
            kest.add_domain("example.com")
            kest.add_mailbox("joe@example.com", "secret")
            # Most of the space goes to a filler, so the store fills quickly.
            filler = os.path.join(self.mount, "filler")
            subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=1M", "count=%d" % (SIZE_MB - 3)],
                           capture_output=True)

            accepted, refusals = [], []
            for n in range(60):
                recipients = ["joe@example.com"] if n % 2 else ["joe@example.com", "far@remote.test"]
                code = self.send(kest, n, 150000, recipients)
                self.assertTrue(code == 250 or 400 <= code < 500, "message %d answered %d" % (n, code))
                (accepted if code == 250 else refusals).append((n, recipients))
            self.assertTrue(refusals, "the disk never filled")

            stored = self.stored()
            for data in stored:
                start = data.find(b"Subject: fill ")
                self.assertGreaterEqual(start, 0)
                n = int(data[start + 14:data.find(b"\r\n", start)])
                self.assertEqual(data[start:], message(n, 150000), "message %d stored incomplete" % n)
            stored_ids = {int(d[d.find(b"Subject: fill ") + 14:d.find(b"\r\n", d.find(b"Subject: fill "))])
                          for d in stored}
            for n, _ in accepted:
                self.assertIn(n, stored_ids, "message %d got 250 but is not stored" % n)
            for body in glob.glob(os.path.join(self.mount, "Queue", "*.tmp")):
                with open(body, "rb") as f:
                    data = f.read()
                self.assertTrue(data.endswith(b"\r\n.\r\n"), "half-written queue body " + body)
                self.assertTrue(os.path.exists(body[:-1] + "i"), "queue body without its index " + body)
            for index in glob.glob(os.path.join(self.mount, "Queue", "*.tmi")):
                self.assertEqual(os.path.getsize(index), 1041, "half-written queue index " + index)

            os.remove(filler)
            self.assertEqual(self.send(kest, 1000, 150000, ["joe@example.com", "far@remote.test"]), 250)
            self.assertEqual(len(self.stored()), len(stored) + 1)
        finally:
            kest.close()


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
