"""Kest without root: scripts/install.sh lays out a runtime directory owned
by a service user and writes the systemd unit (checked with systemd-analyze,
as systemd may not run here); kest runs as that user and binds port 25 with
CAP_NET_BIND_SERVICE alone (and cannot without it); kestctl run as root acts
as the directory's owner, and run by a user without access says so. Needs
root (it changes owners and identities); skipped without it."""

import glob
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from kest_instance import read_logs

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN_DIR = os.environ.get("KEST_BIN_DIR", "")
# An unprivileged user every Debian system has, as the service user, and
# another one without access to the installation.
SERVICE_USER = "nobody"
OTHER_USER = "daemon"
# Port 25 on a loopback address of this run's own.
ADDRESS = "127.21.%d.%d" % (os.getpid() % 250 + 1, os.getpid() // 250 % 250 + 1)
BIND_SERVICE = 10  # capability number


def setpriv(user, with_capability):
    """The setpriv command line that runs a program as user, with only
    CAP_NET_BIND_SERVICE (ambient, as the unit grants it) or none at all."""
    entry = pwd.getpwnam(user)
    command = ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups"]
    if with_capability:
        command += ["--inh-caps", "+net_bind_service", "--ambient-caps", "+net_bind_service",
                    "--bounding-set", "-all,+net_bind_service"]
    else:
        command += ["--inh-caps", "-all", "--bounding-set", "-all"]
    return command


def owners(path):
    """The names of the owners of path and everything under it."""
    found = set()
    for top, dirs, files in os.walk(path):
        for name in [top] + [os.path.join(top, f) for f in dirs + files]:
            found.add(pwd.getpwuid(os.lstat(name).st_uid).pw_name)
    return found


@unittest.skipUnless(os.geteuid() == 0, "needs root: it installs, changes owners and takes a capability")
class LeastPrivilege(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kest-install-")
        os.chmod(cls.work, 0o755)
        cls.prefix = os.path.join(cls.work, "kest")
        cls.unit_dir = os.path.join(cls.work, "units")
        result = subprocess.run([os.path.join(ROOT, "scripts", "install.sh"), "--prefix", cls.prefix, "--user",
                                 SERVICE_USER, "--build", os.path.dirname(BIN_DIR.rstrip("/")),
                                 "--unit-dir", cls.unit_dir], capture_output=True, text=True, timeout=300)
        cls.install_output = result.stdout + result.stderr
        if result.returncode != 0:
            raise RuntimeError("install.sh failed:\n" + cls.install_output)
        cls.env = dict(os.environ, KEST_INSTANCE="-priv%d" % os.getpid())
        # Under the sanitizers every process writes its reports into one
        # directory: the service user's processes too.
        for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            log_path = re.search(r"log_path=([^:]+)", os.environ.get(variable, ""))
            if log_path and os.path.isdir(os.path.dirname(log_path.group(1))):
                os.chmod(os.path.dirname(log_path.group(1)), 0o1777)
        with open(os.path.join(cls.prefix, "kest.cfg"), "w") as f:
            f.write("listen smtp %s:25\r\nlisten pop3 %s:110\r\nlogfile logs\r\ngateway 127.0.0.1\r\n"
                    % (ADDRESS, ADDRESS))
        shutil.chown(os.path.join(cls.prefix, "kest.cfg"), SERVICE_USER)

    @classmethod
    def tearDownClass(cls):
        for path in glob.glob("/dev/shm/*" + cls.env["KEST_INSTANCE"]):
            os.unlink(path)
        shutil.rmtree(cls.work, ignore_errors=True)

    def kestctl(self, *args, user=None):
        command = (setpriv(user, False) if user else []) + [os.path.join(self.prefix, "kestctl")] + list(args)
        return subprocess.run(command, cwd=self.prefix, env=self.env, capture_output=True, text=True, timeout=60)

    def log(self):
        return read_logs(self.prefix)

    def start_kest(self, with_capability):
        before = self.log().count("Child process initialized.")
        process = subprocess.Popen(setpriv(SERVICE_USER, with_capability) + [os.path.join(self.prefix, "kest")],
                                   cwd=self.prefix, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline and self.log().count("Child process initialized.") <= before:
            time.sleep(0.1)
        self.assertGreater(self.log().count("Child process initialized."), before, self.log())
        return process

    def stop_kest(self, process):
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=40)

    def test_installed_directory_and_unit(self):
        self.assertEqual(owners(self.prefix), {SERVICE_USER})
        for sub in ("", "MailBox", "Queue", "logs"):
            self.assertEqual(os.stat(os.path.join(self.prefix, sub)).st_mode & 0o777, 0o750, sub)
        with open(os.path.join(self.unit_dir, "kest.service")) as f:
            unit = f.read()
        for line in ("User=" + SERVICE_USER, "ExecStart=%s/kest" % self.prefix,
                     "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                     "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                     "PrivateDevices=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                     "SystemCallFilter=@system-service",
                     "ReadWritePaths=%s/MailBox %s/Queue %s/logs" % ((self.prefix,) * 3)):
            self.assertIn(line + "\n", unit)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (the systemd package)")
        verify = subprocess.run(["systemd-analyze", "verify", os.path.join(self.unit_dir, "kest.service")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        security = subprocess.run(["systemd-analyze", "security", "--offline=true",
                                   os.path.join(self.unit_dir, "kest.service")],
                                  capture_output=True, text=True, timeout=120)
        score = re.search(r"Overall exposure level for kest.service: ([0-9.]+)", security.stdout)
        self.assertIsNotNone(score, security.stdout + security.stderr)
        print("\nsystemd-analyze security: %s" % score.group(0), file=sys.stderr)
        self.assertLess(float(score.group(1)), 3.0, security.stdout)

    def test_runs_as_the_user_and_binds_port_25_with_the_capability_alone(self):
        process = self.start_kest(with_capability=False)
        try:
            self.assertIn("SMTP Error binding socket on %sAccess Denied(10013)" % ADDRESS, self.log())
        finally:
            self.stop_kest(process)
        process = self.start_kest(with_capability=True)
        try:
            with socket.create_connection((ADDRESS, 25), timeout=20) as sock:
                self.assertTrue(sock.makefile("rb").readline().startswith(b"220 "))
            child = int(open("/proc/%d/task/%d/children" % (process.pid, process.pid)).read().split()[0])
            for pid in (process.pid, child):
                status = open("/proc/%d/status" % pid).read()
                uid = pwd.getpwnam(SERVICE_USER).pw_uid
                self.assertRegex(status, r"Uid:\s+%d\s+%d\s+%d\s+%d" % ((uid,) * 4))
                effective = int(re.search(r"CapEff:\s+([0-9a-f]+)", status).group(1), 16)
                self.assertEqual(effective, 1 << BIND_SERVICE)
            # kestctl run as root acts as the owner: nothing it makes is root's.
            for args in (("domain", "add", "example.com"), ("mailbox", "add", "joe@example.com", "pw"),
                         ("status",)):
                result = self.kestctl(*args)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("smtp %s:25: accepts connections" % ADDRESS, result.stdout)
            self.assertEqual(owners(self.prefix), {SERVICE_USER})
        finally:
            self.stop_kest(process)

    def test_a_user_without_access_is_told(self):
        os.chmod(self.prefix, 0o755)  # others may run kestctl but not change anything
        try:
            result = self.kestctl("domain", "add", "other.test", user=OTHER_USER)
            looked = self.kestctl("status", user=OTHER_USER)
        finally:
            os.chmod(self.prefix, 0o750)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("kestctl: %s may not change this Kest installation (%s/ belongs to %s); run kestctl as %s "
                      "or as root" % (OTHER_USER, self.prefix, SERVICE_USER, SERVICE_USER), result.stderr)
        self.assertNotIn("may not change", looked.stderr)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root", file=sys.stderr)
        sys.exit(77)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
