"""Mail sent to the real kest with smtplib and collected over POP3 by clients
we did not write: Python's poplib, fetchmail and mpop, also while mutt
writes into the Maildir. What they collect is the message exactly as sent,
behind the Return-Path and Received lines the server puts in front."""

import glob
import os
import poplib
import shutil
import smtplib
import subprocess
import tempfile
import time
import unittest

from mail_clients import AWKWARD_BODY, PASSWORD, MailboxClientTest, message, run_fetchmail


class RealPop3Clients(MailboxClientTest):
    CONFIG = ["serverhostname mail.test", "maximuminboundmessagesize 40000000"]
    USERS = ["joe", "fred", "max", "sue"]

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

    def run_fetchmail(self, user):
        """One fetchmail run in its plain-text configuration that collects
        every message of user@example.com and deletes it on the server;
        returns what it collected, in the order of the mailbox."""
        if not shutil.which("fetchmail"):
            self.skipTest("fetchmail is not installed (scripts/deps.sh test installs it)")
        work = tempfile.mkdtemp(prefix="kest-fetchmail-")
        try:
            status, transcript, collected = run_fetchmail(
                work, self.kest.pop3_port, "%s@example.com" % user, PASSWORD, rc_options="uidl",
                mda_options="no stripcr no rewrite fetchall", args=["--sslproto", "", "--auth", "password"])
            self.assertEqual(status, 0, transcript[-3000:])
            return collected
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_fetchmail(self):
        sent = [self.send(message("fetchmail %d" % i, AWKWARD_BODY * (1 + 2000 * i)), "fred@example.com")
                for i in range(2)]
        collected = self.run_fetchmail("fred")
        self.assertEqual(len(collected), 2)
        for got, want in zip(collected, sent):
            self.assert_as_sent(got, want)
        # fetchmail deletes what it has collected.
        self.assertEqual(self.kest.stored_messages("example.com", "fred"), [])

    def run_mutt(self, work, folder, commands):
        """Runs mutt on folder with its keys pushed in; mutt wants a
        terminal, so it gets one from script."""
        muttrc = os.path.join(work, "muttrc")
        with open(muttrc, "w") as f:
            f.write("set mbox_type=Maildir\nset move=no\nset confirmappend=no\nset quit=yes\n"
                    "set mark_old=no\nset folder=%s\n" % work)
        command = "mutt -n -F %s -f %s -e 'push %s<quit>'" % (muttrc, folder, commands)
        result = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True, timeout=60,
                                env=dict(os.environ, HOME=work, TERM="xterm"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])

    def pop3_snapshot(self, user):
        """{unique id: (listed size, message as retrieved)} of a mailbox."""
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=60)
        try:
            pop.user("%s@example.com" % user)
            pop.pass_(PASSWORD)
            count, total = pop.stat()
            ids = dict(line.decode().split() for line in pop.uidl()[1])
            sizes = dict(line.decode().split() for line in pop.list()[1])
            self.assertEqual(sum(int(s) for s in sizes.values()), total)
            snapshot = {}
            for number in range(1, count + 1):
                lines = pop.retr(number)[1]
                retrieved = b"".join(line + b"\r\n" for line in lines)
                self.assertEqual(int(sizes[str(number)]), len(retrieved))
                snapshot[ids[str(number)]] = retrieved
            return snapshot
        finally:
            pop.quit()

    def test_mailbox_that_mutt_writes_to_stays_served_whole(self):
        if not shutil.which("mutt") or not shutil.which("script"):
            self.skipTest("mutt is not installed (scripts/deps.sh test installs it)")
        sent = [self.send(message("mutt %d" % i, AWKWARD_BODY), "sue@example.com") for i in range(2)]
        before = self.pop3_snapshot("sue")
        self.assertEqual(len(before), 2)
        maildir = glob.glob(os.path.join(self.kest.dir, "MailBox", "**", "sue"), recursive=True)[0]
        work = tempfile.mkdtemp(prefix="kest-mutt-")
        try:
            # mutt copies a message from an mbox file into the Maildir: LF
            # line ends, a line of only a dot.
            source = os.path.join(work, "in.mbox")
            with open(source, "wb") as f:
                f.write(b"From ann@far.test Sat Dec 12 10:00:00 2026\nFrom: ann@far.test\nSubject: saved by mutt\n"
                        b"\n" + AWKWARD_BODY.encode() + b"\n")
            self.run_mutt(work, source, "<tag-pattern>~A<enter><tag-prefix><copy-message>%s<enter>" % maildir)
            added = self.pop3_snapshot("sue")
            self.assertEqual(len(added), 3)
            self.assertEqual({k: added[k] for k in before}, before)
            (mutt_id, saved), = [(k, v) for k, v in added.items() if k not in before]
            self.assertTrue(saved.startswith(b"From: ann@far.test\r\nSubject: saved by mutt\r\n"), saved)
            self.assertTrue(saved.endswith(b"\r\n\r\n" + AWKWARD_BODY.replace("\n", "\r\n").encode()), saved)
            # mutt reads and flags everything: the files move to cur/ with
            # flags in their names; ids, contents and sizes stay.
            self.run_mutt(work, maildir, "<tag-pattern>~A<enter><tag-prefix><clear-flag>N"
                                         "<tag-prefix><set-flag>!<sync-mailbox>")
            self.assertEqual(len(glob.glob(os.path.join(maildir, "cur", "*:2,FS"))), 3)
            self.assertEqual(self.pop3_snapshot("sue"), added)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def run_mpop(self, work):
        """One mpop run that leaves the mail on the server and remembers the
        unique ids; returns the messages it collected this time."""
        out = os.path.join(work, "out")
        before = set(os.listdir(out))
        result = subprocess.run(["mpop", "-C", os.path.join(work, "mpoprc"), "-q", "kest"],
                                capture_output=True, timeout=300, env=dict(os.environ, HOME=work))
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")
                         + result.stderr.decode(errors="replace"))
        collected = []
        for name in sorted(set(os.listdir(out)) - before, key=lambda n: int(n.split("-")[0])):
            with open(os.path.join(out, name), "rb") as f:
                collected.append(f.read())
        return collected

    def test_mpop_and_fetchmail_collect_fifty_messages_and_mpop_only_new_ones(self):
        if not shutil.which("mpop"):
            self.skipTest("mpop is not installed (scripts/deps.sh test installs it)")
        work = tempfile.mkdtemp(prefix="kest-mpop-")
        try:
            out = os.path.join(work, "out")
            os.mkdir(out)
            mda = os.path.join(work, "mda.sh")
            with open(mda, "w") as f:
                f.write('#!/bin/sh\nn=$(ls "%s" | wc -l)\ncat > "%s/$((n + 1))-$$"\n' % (out, out))
            os.chmod(mda, 0o755)
            with open(os.path.join(work, "mpoprc"), "w") as f:
                f.write("account kest\nhost 127.0.0.1\nport %d\ntls off\nauth user\nuser max@example.com\n"
                        "password %s\nkeep on\nonly_new on\nreceived_header off\nuidls_file %s\n"
                        "delivery mda %s\n" % (self.kest.pop3_port, PASSWORD, os.path.join(work, "uidls"), mda))
            os.chmod(os.path.join(work, "mpoprc"), 0o600)

            # mpop hands messages to the delivery agent with LF line ends.
            def local(raw):
                return raw.replace(b"\r\n", b"\n")

            sent = []
            for i in range(50):
                size = 30000000 if i == 17 else 1 + 200 * i
                body = AWKWARD_BODY * (size // len(AWKWARD_BODY) + 1)
                sent.append(self.send(message("mpop %d" % i, body), "max@example.com"))
            collected = self.run_mpop(work)
            self.assertEqual(len(collected), 50)
            for got, want in zip(collected, sent):
                self.assert_as_sent(got.replace(b"\n", b"\r\n"), want)
            self.assertEqual(len(self.kest.stored_messages("example.com", "max")), 50, "left on the server")

            # fetchmail collects the same 50 byte for byte and deletes them.
            collected = self.run_fetchmail("max")
            self.assertEqual(len(collected), 50)
            for got, want in zip(collected, sent):
                self.assert_as_sent(got, want)
            self.assertEqual(self.kest.stored_messages("example.com", "max"), [])

            new = [self.send(message("mpop new %d" % i, "new\n"), "max@example.com") for i in range(2)]
            collected = self.run_mpop(work)
            self.assertEqual(len(collected), 2)
            for got, want in zip(collected, new):
                self.assertEqual(local(got)[-len(local(want)):], local(want))

            # A mailbox made again under the same name never repeats an id.
            self.kest.kestctl("mailbox", "del", "max@example.com")
            self.kest.kestctl("mailbox", "add", "max@example.com", PASSWORD)
            # The running server sees the new mailbox within a few seconds;
            # until then a delivery is refused for now.
            for attempt in range(30):
                try:
                    again = self.send(message("mpop again", "again\n"), "max@example.com")
                    break
                except smtplib.SMTPDataError:
                    time.sleep(0.5)
            collected = self.run_mpop(work)
            self.assertEqual(len(collected), 1)
            self.assertEqual(local(collected[0])[-len(local(again)):], local(again))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
