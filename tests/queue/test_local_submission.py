"""Local submission and the receiving side's part in outbound delivery, on
loopback only: "kestctl send" and sendmail through the drop directory (any
account, the server running, starting or down), sendmail's exit codes,
the named objects gone after a clean stop, a message that went round too
many servers refused at the end of DATA, and a body with bare line ends
relayed to a strict receiver as one message with CR LF lines."""
import glob
import os
import poplib
import socket
import subprocess
import time
import unittest

from kest_instance import KestInstance
from smtp_receiver import receiver, wait

# A receiver address of this run's own, unlikely to be another run's.
RECEIVER = "127.0.%d.%d" % (40 + os.getpid() % 40, 10 + (os.getpid() // 40) % 200)


def drop_files(kest):
    return glob.glob(os.path.join(kest.dir, "Maildrop", "msg.*"))


class LocalSubmission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.controller, cls.recorder = receiver(RECEIVER)
        cls.kest = KestInstance(["serverhostname mail.local.test", "maximumoutboundmessagesize 200000"])
        with open(os.path.join(cls.kest.dir, "StaticRoutes.txt"), "w") as f:
            f.write("remote.test %s\n" % RECEIVER)
        # Any account may run the programs and reach the drop directory.
        os.chmod(cls.kest.dir, 0o755)
        os.symlink("kestctl", os.path.join(cls.kest.dir, "sendmail"))
        cls.kest.start()
        cls.kest.add_domain("local.test")
        cls.kest.add_mailbox("joe@local.test", "secret")
        if not cls.kest.wait_for_log("Mail-Queueing system started", 30):
            raise RuntimeError("the queue thread did not start:\n" + cls.kest.log())

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        cls.controller.stop()

    def run_tool(self, args, data, user=None):
        command = [os.path.join(self.kest.dir, args[0])] + args[1:]
        if user:
            command = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups", "--"] + command
        return subprocess.run(command, input=data, env=self.kest.env, capture_output=True, timeout=60)

    def arrived(self, recipient, seconds=30):
        self.assertTrue(wait(lambda: self.recorder.received(recipient), seconds), self.kest.log()[-3000:])
        return self.recorder.received(recipient)[0]

    def test_send_from_is_the_envelope_sender_and_never_a_recipient(self):
        before = len(self.kest.stored_messages("local.test", "joe"))
        out = self.run_tool(["kestctl", "send", "--from", "joe@local.test", "--to", "far1@remote.test"],
                            b"Subject: from joe\n\nhello\n")
        self.assertEqual(out.returncode, 0, out.stderr)
        message = self.arrived("far1@remote.test")
        self.assertEqual(message.mail_from, "joe@local.test")
        self.assertEqual(message.rcpt_tos, ["far1@remote.test"])
        time.sleep(0.5)
        self.assertEqual(len(self.kest.stored_messages("local.test", "joe")), before, "the sender got a copy")

    def test_sendmail_of_any_account_while_the_server_is_down_and_starting(self):
        self.kest.stop()
        try:
            # Down: the message is kept, and the tool says it was taken.
            out = self.run_tool(["sendmail", "-f", "cron@local.test", "far2@remote.test"],
                                b"Subject: while down\n\nkept\n", user="nobody")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(len(drop_files(self.kest)), 1)
            # Starting: taken as well, before the server is up.
            starts = self.kest.log().count("Child process initialized.")
            self.kest.process = subprocess.Popen([os.path.join(self.kest.dir, "kest")], cwd=self.kest.dir,
                                                 env=self.kest.env, stdout=self.kest.stderr, stderr=self.kest.stderr)
            out = self.run_tool(["kestctl", "send", "--from", "joe@local.test", "--to", "far3@remote.test"],
                                b"Subject: at start\n\nright away\n", user="nobody")
            self.assertEqual(out.returncode, 0, out.stderr)
        finally:
            if self.kest.process is None or self.kest.process.poll() is not None:
                self.kest.start()
        self.assertTrue(self.kest.wait_for_log("Child process initialized.", 30, starts + 1))
        kept = self.arrived("far2@remote.test")
        self.assertEqual(kept.mail_from, "cron@local.test")
        self.assertIn(b"Received: from local user id 65534\r\n", kept.content)
        self.assertTrue(kept.content.endswith(b"Subject: while down\r\n\r\nkept\r\n"), kept.content)
        self.arrived("far3@remote.test")
        self.assertTrue(wait(lambda: not drop_files(self.kest)))

    def test_permanent_refusals_exit_with_sendmail_codes(self):
        cases = [
            (["sendmail", "far4@remote.test"], b"Subject: big\n\n" + b"x" * 300000 + b"\n", 65, b"more than"),
            (["sendmail", "far@"], b"Subject: bad\n\nx\n", 67, b"has no domain"),
            (["sendmail"], b"Subject: none\n\nx\n", 64, b"no recipients"),
        ]
        for args, data, status, said in cases:
            with self.subTest(args=args):
                out = self.run_tool(args, data, user="nobody")
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(said, out.stderr)
        self.assertEqual(drop_files(self.kest), [])

    def test_too_many_hops_refused_at_the_end_of_data(self):
        for hops, refused in ((100, False), (101, True)):
            with self.subTest(hops=hops):
                message = b"".join(b"Received: from hop%d by x; Mon, 1 Jan 2024 00:00:00 +0000\r\n" % i
                                   for i in range(hops)) + b"Subject: loop\r\n\r\nround and round\r\n"
                if refused:
                    with self.assertRaises(Exception) as raised:
                        self.kest.deliver("a@outside.test", ["joe@local.test"], message)
                    self.assertIn("554", str(raised.exception))
                    self.assertIn("too many hops", str(raised.exception).lower())
                else:
                    self.kest.deliver("a@outside.test", ["joe@local.test"], message)

    def test_bare_line_ends_reach_a_strict_receiver_as_one_message(self):
        # A login from this address lets it relay (as KestInstance.relay does).
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=10)
        pop.user("joe@local.test")
        pop.pass_("secret")
        pop.quit()
        body = (b"Subject: smuggle\r\n\r\nfirst\n.\nMAIL FROM:<evil@remote.test>\r\n"
                b"RCPT TO:<victim@remote.test>\r\nDATA\r\nsecond\r.\r\nthird\r\n")
        with socket.create_connection(("127.0.0.1", self.kest.smtp_port), timeout=20) as s:
            stream = s.makefile("rb")

            def reply():
                line = stream.readline()
                while line[3:4] == b"-":
                    line = stream.readline()
                return line

            reply()
            for command in (b"HELO client.test", b"MAIL FROM:<joe@local.test>", b"RCPT TO:<strict@remote.test>",
                            b"DATA"):
                s.sendall(command + b"\r\n")
                self.assertIn(reply()[:1], (b"2", b"3"), command)
            s.sendall(body + b".\r\n")
            self.assertEqual(reply()[:3], b"250")
            s.sendall(b"QUIT\r\n")
        message = self.arrived("strict@remote.test")
        time.sleep(1)
        self.assertEqual(self.recorder.received("victim@remote.test"), [])
        # The receiver took the stuffed dot lines back as text: one message.
        content = message.content
        self.assertIn(b"\r\nSubject: smuggle\r\n\r\nfirst\r\n.\r\nMAIL FROM:<evil@remote.test>\r\n", content)
        self.assertTrue(content.endswith(b"DATA\r\nsecond\r\n.\r\nthird\r\n"), content[-100:])
        self.assertNotIn(b"\n", content.replace(b"\r\n", b""), "a bare line end went out")

    def test_named_objects_are_removed_at_a_clean_stop(self):
        suffix = self.kest.env["KEST_INSTANCE"]
        self.assertTrue(glob.glob("/dev/shm/*" + suffix))
        self.kest.stop()
        try:
            self.assertEqual(glob.glob("/dev/shm/*" + suffix), [])
        finally:
            self.kest.start()


if __name__ == "__main__":
    unittest.main()
