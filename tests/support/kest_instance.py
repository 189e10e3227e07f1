"""Runs the real kest program for a Python test: a private runtime directory
with copies of the programs and libraries, free loopback ports, its own store
and instance name. Used by the tests that drive kest with clients we did not
write (smtplib, poplib, swaks, a Debian POP3 client)."""

import glob
import os
import poplib
import random
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("KEST_BIN_DIR", "")


# A port found free is free again the moment it is let go, so two tests
# running side by side could pick the same one before either server binds
# it. Every port handed out is claimed by a file
# in a directory all test processes share (the C++ harness too); a claim
# older than ten minutes is stale.
PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "kest-test-ports")
PORT_CLAIM_SECONDS = 600


# Outgoing connections take their local ports from the kernel's range for
# them, so a port from there (what bind(0) hands out) can be given to any
# test's client before the server binds it. Ports are picked at random below
# that range instead, and checked free.
PORTS_BELOW_THE_RANGE = 12000


def outgoing_range_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        return low if low > 1024 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def bound_port(port):
    """Binds a loopback socket to port (0: one the kernel picks) and lets it
    go: the port it had, or None when the port is taken."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return None
        return s.getsockname()[1]


def claimed(port):
    claim = os.path.join(PORT_CLAIMS, str(port))
    try:
        if time.time() - os.stat(claim).st_mtime > PORT_CLAIM_SECONDS:
            os.remove(claim)
    except OSError:
        pass
    try:
        os.close(os.open(claim, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
        return True
    except OSError:
        return False


def free_port():
    os.makedirs(PORT_CLAIMS, exist_ok=True)
    end = outgoing_range_start()
    for _ in range(100):
        port = random.randrange(max(1025, end - PORTS_BELOW_THE_RANGE), end)
        if bound_port(port) and claimed(port):
            return port
    return bound_port(0)


TEST_DNS_WAIT_MS = "200"
# Test zones hold loopback addresses only: DNS may route to them.
TEST_LOOPBACK_EXCHANGERS = "1"


def with_loopback_gateway(lines):
    """The configuration lines with a loopback DNS server: "gateway 127.0.0.1"
    is added unless a line already names a loopback gateway; a gateway off
    loopback is refused, so no test can send a DNS question off the machine."""
    lines = list(lines)
    loopback = False
    for line in lines:
        fields = line.split()
        if len(fields) < 2 or fields[0] != "gateway":
            continue
        if not fields[1].startswith("127."):
            raise ValueError("test gateway off loopback: " + line)
        loopback = True
    if not loopback:
        lines.append("gateway 127.0.0.1")
    return lines


def with_test_defaults(lines):
    """with_loopback_gateway, and "mailauthchecks off" unless a line sets it:
    the sender checks of incoming mail ask DNS for every message from a
    peer that may not relay, so only the tests of mail authentication turn
    them on (with a DNS server that publishes what they need)."""
    lines = list(lines)
    if not any(line.split()[:1] == ["mailauthchecks"] for line in lines):
        lines.append("mailauthchecks off")
    return with_loopback_gateway(lines)


def read_logs(runtime_dir):
    """The day logs of a runtime directory, oldest first, as one text."""
    text = ""
    for path in sorted(glob.glob(os.path.join(runtime_dir, "logs", "*.log"))):
        with open(path, "rb") as f:
            text += f.read().decode("latin-1")
    return text


class KestInstance:
    def __init__(self, config_lines=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="kest-py-")
        for name in ("kest", "kestctl", "libMailBox.so", "libGrumet.so"):
            shutil.copy2(os.path.join(BIN_DIR, name), self.dir)
        for sub in ("Queue", "logs"):
            os.mkdir(os.path.join(self.dir, sub))
        self.smtp_port, self.pop3_port, self.web_port = free_port(), free_port(), free_port()
        lines = [
            "listen smtp 127.0.0.1:%d" % self.smtp_port,
            "listen pop3 127.0.0.1:%d" % self.pop3_port,
            "listen weba 127.0.0.1:%d" % self.web_port,
            "logfile logs",
        ] + with_test_defaults(config_lines)
        with open(os.path.join(self.dir, "kest.cfg"), "w", newline="") as f:
            f.write("".join(line + "\r\n" for line in lines))
        self.env = dict(os.environ)
        self.env["KEST_INSTANCE"] = "-py%d-%d" % (os.getpid(), self.smtp_port)
        self.env["KEST_MAILBOX_DIR"] = os.path.join(self.dir, "MailBox")
        self.env.setdefault("KEST_DNS_WAIT_MS", TEST_DNS_WAIT_MS)
        self.env.setdefault("KEST_DNS_LOOPBACK_MX", TEST_LOOPBACK_EXCHANGERS)
        self.env.update(env or {})
        self.process = None

    def start(self, seconds=60):
        """Starts kest (again, after a stop or a kill) and waits until a new
        child has come up."""
        started = self.log().count("Child process initialized.")
        if getattr(self, "stderr", None):
            self.stderr.close()
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.process = subprocess.Popen([os.path.join(self.dir, "kest")], cwd=self.dir, env=self.env,
                                        stdout=self.stderr, stderr=self.stderr)
        if not self.wait_for_log("Child process initialized.", seconds, started + 1):
            raise RuntimeError("kest did not start:\n" + self.log())
        return self

    def log(self):
        return read_logs(self.dir)

    def wait_for_log(self, text, seconds=15, occurrences=1):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.log().count(text) >= occurrences:
                return True
            time.sleep(0.05)
        return False

    def kestctl(self, *args):
        result = subprocess.run([os.path.join(self.dir, "kestctl")] + list(args), cwd=self.dir, env=self.env,
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("kestctl %s failed: %s%s" % (" ".join(args), result.stdout, result.stderr))
        return result.stdout

    def add_domain(self, name):
        """kestctl domain add; raises when kestctl reports a failure."""
        return self.kestctl("domain", "add", name)

    def add_mailbox(self, address, password, quota=0):
        """kestctl mailbox add; raises when kestctl reports a failure."""
        args = ["mailbox", "add", address, password]
        if quota:
            args += ["--quota", str(quota)]
        return self.kestctl(*args)

    def deliver(self, sender, recipients, message):
        """One SMTP transaction from 127.0.0.1; raises unless every recipient
        and the message were accepted. message is bytes or text."""
        if isinstance(message, str):
            message = message.encode("latin-1")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            refused = client.sendmail(sender, list(recipients), message)
        if refused:
            raise RuntimeError("recipients refused: %r" % refused)

    def relay(self, sender, password, recipients, message):
        """Logs in over POP3 as the sender (a mailbox that logged in from an
        address may relay from it), then sends the message to the recipients
        over SMTP; raises when a recipient or the message is refused."""
        pop = poplib.POP3("127.0.0.1", self.pop3_port, timeout=10)
        pop.user(sender)
        pop.pass_(password)
        pop.quit()
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(sender, list(recipients), message)

    def stored_messages(self, domain, user):
        """The files of a mailbox's new/ folder, oldest first, as bytes."""
        found = []
        for path in glob.glob(os.path.join(self.dir, "MailBox", "**", "new", "*"), recursive=True):
            parts = path.lower().split(os.sep)
            if domain.lower() in parts and user.lower() in parts:
                found.append(path)
        found.sort(key=lambda p: int(os.path.basename(p).split(".")[0].split(",")[0]))
        messages = []
        for path in found:
            with open(path, "rb") as f:
                messages.append(f.read())
        return messages

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        if getattr(self, "stderr", None):
            self.stderr.close()
        if not os.environ.get("KEST_KEEP_TEST_DIRS"):
            shutil.rmtree(self.dir, ignore_errors=True)
        for path in glob.glob("/dev/shm/*" + self.env["KEST_INSTANCE"]):
            try:
                os.unlink(path)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
