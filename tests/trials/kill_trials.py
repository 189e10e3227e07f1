"""Kill trials: the real kest is SIGKILLed (parent and child) at a random
moment while clients send mail with random sizes and recipient mixes (local
mailboxes, a remote address, several at once), a POP3 client fetches and
deletes, and the queue delivers to a receiving server on loopback (which
takes its time before each 250, so kills fall before and after it). After
each restart every message is checked:

- every message that got its 250 is in every local mailbox it was meant for
  and, for a remote recipient, in the queue or at the receiver, complete and
  byte for byte;
- a remote message is at the receiver twice, or there and still queued,
  only when a kill fell right after the receiver's 250 (before the entry
  was removed); any other duplicate counts as a fault;
- nothing visible is half-written, whether or not it got its 250;
- a POP3 deletion is never applied unless the session's QUIT was sent (a
  deletion whose QUIT was sent but whose +OK was lost may go either way).

Usage: kill_trials.py [TRIALS] [SEED] (TRIALS defaults to $KEST_TRIALS, else
200). Prints the lost, duplicated and
partial counts and exits non-zero when any message was lost or partial."""

import glob
import os
import poplib
import random
import re
import signal
import smtplib
import sys
import threading
import time

from aiosmtpd.controller import Controller

from kest_instance import KestInstance

LOCAL = ["joe", "ann", "bob"]
REMOTE = "far@remote.test"
RECEIVER = "127.0.%d.%d" % (120 + os.getpid() % 40, 10 + (os.getpid() // 40) % 200)
# A kill at most this long after the receiver's 250 may leave the entry
# behind, to be delivered again (the 250 and the removal are not one act).
DUPLICATE_WINDOW = 1.0


class Receiver:
    """Takes every message after a random pause, and notes when it said 250."""

    def __init__(self, rng):
        self.random = rng
        self.lock = threading.Lock()
        self.receipts = {}  # id -> [time of the 250, ...]
        self.partial = 0

    async def handle_DATA(self, server, session, envelope):
        time.sleep(self.random.uniform(0, 0.05))
        parsed = parse(envelope.content)
        with self.lock:
            if parsed is None or not parsed[1]:
                self.partial += 1
                print("partial message at the receiver (%d bytes): %r ... %r"
                      % (len(envelope.content), envelope.content[:300], envelope.content[-200:]))
            else:
                self.receipts.setdefault(parsed[0], []).append(time.time())
        return "250 OK"
ID_HEADER = re.compile(rb"X-Trial-Id: (\d+)\r\nX-Trial-Size: (\d+)\r\n")


def body_for(message_id, size):
    """size bytes of CR LF lines (no bare CR: the queue sends only CR LF)."""
    line = (b"%d " % message_id) * 8 + b"\r\n"
    body = (line * (size // len(line) + 1))[:max(size - 2, 0)]
    if body.endswith(b"\r"):
        body = body[:-1] + b"x"
    return body + b"\r\n"


def message_for(message_id, size):
    return (b"X-Trial-Id: %d\r\nX-Trial-Size: %d\r\nSubject: trial\r\n\r\n" % (message_id, size)
            + body_for(message_id, size))


def parse(data):
    """(id, complete) of a stored or queued message, or None when it is not
    one of ours at all (which counts as partial)."""
    match = ID_HEADER.search(data)
    if not match:
        return None
    message_id, size = int(match.group(1)), int(match.group(2))
    start = data.find(b"\r\n\r\n", match.end() - 2)
    body = data[start + 4:] if start >= 0 else b""
    return message_id, body == body_for(message_id, size)


class Trials:
    def __init__(self, seed):
        self.random = random.Random(seed)
        self.kest = KestInstance()
        with open(os.path.join(self.kest.dir, "StaticRoutes.txt"), "w") as f:
            f.write("remote.test %s\n" % RECEIVER)
        self.receiver = Receiver(random.Random(seed + 1))
        self.controller = Controller(self.receiver, hostname=RECEIVER, port=25, ready_timeout=10)
        self.kills = []
        self.next_id = 1
        self.messages = {}        # id -> (recipients, accepted)
        self.deleted = {}         # mailbox -> ids whose deletion was confirmed
        self.maybe_deleted = {}   # mailbox -> ids whose QUIT was sent without a confirmed +OK
        self.lost = self.duplicated = self.partial = 0
        self.duplicated_in_window = self.duplicated_remote = 0

    def kill_all(self):
        parent = self.kest.process.pid
        children = open("/proc/%d/task/%d/children" % (parent, parent)).read().split()
        for pid in [int(p) for p in children] + [parent]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.kest.process.wait()
        self.kills.append(time.time())
        for pid in children:
            while os.path.exists("/proc/%s" % pid):
                time.sleep(0.01)

    def send_some(self, count):
        for _ in range(count):
            message_id = self.next_id
            self.next_id += 1
            size = self.random.choice([100, 2000, 20000, 65000, self.random.randint(1, 400000)])
            recipients = self.random.sample(LOCAL + [REMOTE], self.random.randint(1, 3))
            addresses = [r if "@" in r else r + "@example.com" for r in recipients]
            self.messages[message_id] = (recipients, False)
            try:
                with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=20) as client:
                    refused = client.sendmail("sender@outside.test", addresses, message_for(message_id, size))
                self.messages[message_id] = (recipients, not refused)
            except (smtplib.SMTPException, OSError):
                return

    def fetch_and_delete(self):
        try:
            client = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=20)
            client.user("bob")
            client.pass_("secret")
            count = len(client.list()[1])
            taken = []
            for number in range(1, min(count, 3) + 1):
                lines = client.retr(number)[1]
                parsed = parse(b"\r\n".join(lines) + b"\r\n")
                client.dele(number)
                if parsed:
                    taken.append(parsed[0])
            self.maybe_deleted.setdefault("bob", set()).update(taken)
            client.quit()
            self.deleted.setdefault("bob", set()).update(taken)
        except (poplib.error_proto, OSError):
            pass

    def mailbox_files(self, user):
        base = os.path.join(self.kest.dir, "MailBox")
        paths = []
        for folder in ("new", "cur"):
            paths += [p for p in glob.glob(os.path.join(base, "**", user, folder, "*"), recursive=True)
                      if "example.com" in p.split(os.sep)]
        return paths

    def explain(self, user):
        """What the log says about a mailbox, for a loss to be understood."""
        address = "%s@example.com" % user
        for line in self.kest.log().splitlines():
            if address in line or "Not delivered" in line or "Exception" in line or "Child process" in line:
                print("   log: " + line)
        print("   files: %s" % sorted(os.path.basename(p) for p in self.mailbox_files(user)))

    def check(self):
        for user in LOCAL:
            seen = {}
            for path in self.mailbox_files(user):
                with open(path, "rb") as f:
                    parsed = parse(f.read())
                if parsed is None or not parsed[1]:
                    self.partial += 1
                    print("partial message in %s: %s" % (user, path))
                    continue
                seen[parsed[0]] = seen.get(parsed[0], 0) + 1
            self.duplicated += sum(n - 1 for n in seen.values())
            gone = self.deleted.get(user, set())
            maybe = self.maybe_deleted.get(user, set())
            for message_id, (recipients, accepted) in self.messages.items():
                if user not in recipients:
                    continue
                if message_id in gone:
                    continue
                if accepted and message_id not in seen and message_id not in maybe:
                    self.lost += 1
                    print("lost: message %d for %s" % (message_id, user))
                    self.explain(user)
        queued = {}
        for path in glob.glob(os.path.join(self.kest.dir, "Queue", "*.tmp")):
            with open(path, "rb") as f:
                data = f.read()
            if not data:
                continue
            # Queue bodies keep the SMTP form: our bodies have no line that
            # starts with a dot, so only the closing "." line differs.
            parsed = parse(data[:-3] if data.endswith(b"\r\n.\r\n") else data + b"<no end>")
            if parsed is None or not parsed[1]:
                self.partial += 1
                print("partial queue body: %s" % path)
                continue
            queued[parsed[0]] = queued.get(parsed[0], 0) + 1
        with self.receiver.lock:
            receipts = {k: list(v) for k, v in self.receiver.receipts.items()}
        for message_id, (recipients, accepted) in self.messages.items():
            if REMOTE not in recipients:
                continue
            # The queue is listed before the receipts are read: a message
            # delivered in between is seen at the receiver.
            copies = len(receipts.get(message_id, [])) + queued.get(message_id, 0)
            if accepted and copies == 0:
                self.lost += 1
                print("lost: message %d for %s" % (message_id, REMOTE))

    def count_remote_duplicates(self):
        """Once the queue is empty: a message at the receiver more than once
        is explained only by a kill right after one of its 250s."""
        with self.receiver.lock:
            receipts = {k: list(v) for k, v in self.receiver.receipts.items()}
        for message_id, times in receipts.items():
            if len(times) < 2:
                continue
            if any(0 <= k - t <= DUPLICATE_WINDOW for t in times for k in self.kills):
                self.duplicated_in_window += 1
            else:
                self.duplicated_remote += 1
                print("duplicate without a kill after the 250: message %d at %s" % (message_id, times))

    def run(self, trials):
        self.controller.start()
        self.kest.start()
        self.kest.add_domain("example.com")
        for user in LOCAL:
            self.kest.add_mailbox(user + "@example.com", "secret")
        for trial in range(trials):
            senders = [threading.Thread(target=self.send_some, args=(self.random.randint(1, 12),))
                       for _ in range(self.random.randint(1, 3))]
            fetcher = threading.Thread(target=self.fetch_and_delete)
            for t in senders + [fetcher]:
                t.start()
            time.sleep(self.random.uniform(0.02, 1.0))
            self.kill_all()
            for t in senders + [fetcher]:
                t.join(60)
            self.kest.start()
            self.check()
        # What was still queued goes out; then every remote message is at the
        # receiver, once unless a kill explains a second copy.
        deadline = time.time() + 60
        while time.time() < deadline and glob.glob(os.path.join(self.kest.dir, "Queue", "*.tmi")):
            time.sleep(0.2)
        self.check()
        self.count_remote_duplicates()
        self.partial += self.receiver.partial
        accepted = sum(1 for _, a in self.messages.values() if a)
        delivered = len(self.receiver.receipts)
        print("%d trials, %d messages sent, %d acknowledged, %d delivered to the receiver: %d lost, "
              "%d duplicated locally, %d remote duplicates right after a 250 (allowed), %d other remote duplicates, "
              "%d partial"
              % (trials, len(self.messages), accepted, delivered, self.lost, self.duplicated,
                 self.duplicated_in_window, self.duplicated_remote, self.partial))
        return self.lost == 0 and self.partial == 0 and self.duplicated_remote == 0


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("KEST_TRIALS", "200"))
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int(time.time())
    print("seed %d" % seed)
    runner = Trials(seed)
    try:
        ok = runner.run(trials)
    finally:
        runner.kest.close()
        runner.controller.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
