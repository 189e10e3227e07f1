"""A crash at the worst moment of a removal: kestctl is killed right after
it moved a mailbox's (or a domain's) directory to the trash (strace holds
the process there). Whatever the removal got to, a mailbox the store still
lists must still hold its messages. Skipped where strace cannot trace."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("KEST_BIN_DIR", "")
RENAMES = "rename,renameat,renameat2"


class CrashDuringRemoval(unittest.TestCase):
    def setUp(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (scripts/deps.sh test installs it)")
        self.dir = tempfile.mkdtemp(prefix="kest-crash-")
        for name in ("kestctl", "libMailBox.so", "libGrumet.so"):
            shutil.copy2(os.path.join(BIN_DIR, name), self.dir)
        self.env = dict(os.environ, KEST_MAILBOX_DIR=os.path.join(self.dir, "MailBox"))
        self.kestctl("domain", "add", "example.com")
        self.kestctl("mailbox", "add", "joe@example.com", "pw")
        # A message as any Maildir writer leaves it.
        joe = glob.glob(os.path.join(self.dir, "MailBox", "**", "joe"), recursive=True)[0]
        with open(os.path.join(joe, "new", "1700000000.M1P1.other"), "wb") as f:
            f.write(b"Subject: keep me\r\n\r\nbody\r\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def kestctl(self, *args):
        return subprocess.run([os.path.join(self.dir, "kestctl")] + list(args), env=self.env, cwd=self.dir,
                              capture_output=True, text=True, timeout=60).stdout

    def kill_after_first_move(self, *args):
        """Runs kestctl under strace, which holds it for 5 s after each
        rename; kills it once its first rename is done."""
        trace = os.path.join(self.dir, "trace")
        strace = subprocess.Popen(["strace", "-f", "-o", trace, "-e", "trace=" + RENAMES,
                                   "-e", "inject=%s:delay_exit=5000000" % RENAMES,
                                   os.path.join(self.dir, "kestctl")] + list(args),
                                  env=self.env, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while time.time() < deadline:
            with open(trace) if os.path.exists(trace) else open(os.devnull) as f:
                if "rename" in f.read():
                    break
            if strace.poll() is not None:
                self.skipTest("strace cannot trace here: %s" % strace.stderr.read().decode().strip())
            time.sleep(0.05)
        else:
            strace.kill()
            self.fail("kestctl never moved a directory")
        with open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGKILL)
        strace.wait(timeout=30)

    def assert_nothing_lost(self):
        listed = self.kestctl("mailbox", "list", "example.com")
        if "joe" in listed:
            stored = glob.glob(os.path.join(self.dir, "MailBox", "domains", "*", "joe", "new", "*"))
            self.assertEqual(len(stored), 1, "joe is still listed but his message is gone:\n" + listed)
            self.assertIn("1", listed.split("joe", 1)[1].split()[0])

    def test_mailbox_removal(self):
        self.kill_after_first_move("mailbox", "del", "joe@example.com")
        self.assert_nothing_lost()

    def test_domain_removal(self):
        self.kill_after_first_move("domain", "del", "example.com")
        self.assert_nothing_lost()


if __name__ == "__main__":
    unittest.main(verbosity=2)
