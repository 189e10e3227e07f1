"""IMAP load, Kest beside Dovecot's IMAP in one run, on loopback only.

Servers, each with domain bench.test and mailboxes user1..user10
(password benchpass):
  kest            an installed Kest runtime (release build), copied to
                  SCRATCH/kest; mail arrives over its own SMTP
  dovecot         Dovecot's imap as packaged, configured as the reference
                  peers' anchors.sh configures it (plaintext, maildir,
                  passwd-file) in SCRATCH/dovecot; mail arrives as a Maildir
                  delivery agent (Postfix's virtual) leaves it: files renamed
                  from tmp/ into new/
  dovecot-tuned   the same with anchors.sh's DOVECOT_TUNED process modes
Both Dovecot variants allow the 1,000 sessions the IDLE phase opens (its
defaults stop at 100 processes and 10 sessions per user and address).

Phases (each server in turn, same load tool):
  fetch   10 clients, each ROUNDS sessions: connect, LOGIN, SELECT INBOX,
          FETCH of 50 messages no client fetched before (BODY.PEEK[HEADER]
          BODY.PEEK[TEXT], checked), LOGOUT. Sessions/s, messages/s, server
          CPU per session (the server's process tree, reaped workers
          included), client CPU.
  mbsync  a full sync by isync's mbsync of a folder of SYNC_MESSAGES
          messages into an empty Maildir: first right after delivery (cold:
          the server meets the messages for the first time), then again into
          a fresh Maildir (warm). Wall time and server CPU.
  idle    IDLE_SESSIONS sessions (LOGIN, SELECT, IDLE) held open; the
          server's memory (RSS and PSS summed over its processes) before and
          with them; then one delivery to user1, and the time until all of
          user1's sessions heard of it.

Usage (as root, after ../shared/bench-peers/anchors.sh install and a
release build installed into a runtime directory):
  python3 bench/imap/imap_bench.py --runtime runtime [--servers kest,dovecot,dovecot-tuned]
      [--rounds 20] [--runs 3] [--sync-messages 10000] [--idle-sessions 1000] [--json out.jsonl]
The servers take turns in every phase (fetch: --runs times each), and the
medians are printed as a table at the end.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import pwd
import random
import resource
import shutil
import signal
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SCRATCH = "/var/tmp/kest-imapbench"
DOMAIN = "bench.test"
USERS = 10
PASSWORD = "benchpass"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PORTS = {"kest": 1431, "dovecot": 1432, "dovecot-tuned": 1433}
KEST_SMTP_PORT = 2531
MESSAGE_SIZE = 4096
BATCH = 50


# ------------------------------------------------------------- measuring

def proc_table():
    """pid -> (ppid, CPU ticks incl. reaped children) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                data = f.read()
        except OSError:
            continue
        rest = data[data.rindex(")") + 2:].split()
        table[int(name)] = (int(rest[1]), sum(int(x) for x in rest[11:15]))
    return table


def tree(root):
    table = proc_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        if pid in table and pid not in found:
            found.append(pid)
            stack.extend(children.get(pid, ()))
    return found, table


def cpu_seconds(root):
    pids, table = tree(root)
    return sum(table[p][1] for p in pids) / CLK_TCK


def memory_kib(root):
    """(RSS, PSS) in KiB summed over the process tree."""
    rss = pss = 0
    for pid in tree(root)[0]:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime + children.ru_utime + children.ru_stime


# ---------------------------------------------------------- the servers

def message(user, n):
    head = "From: load@example.net\r\nTo: %s\r\nSubject: bench %d\r\nMessage-ID: <%d.%d@example.net>\r\n\r\n" % (
        user, n, n, random.randrange(1 << 30))
    line = "0123456789 abcdefghij klmnopqrst uvwxyz ABCDEFGHIJ KLMNOPQRST UVWXYZ ..\r\n"
    body = line * ((MESSAGE_SIZE - len(head)) // len(line))
    return (head + body).encode()


class Kest:
    name = "kest"

    def __init__(self, runtime):
        self.dir = os.path.join(SCRATCH, "kest")
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.copytree(runtime, self.dir)
        for sub in ("Queue", "logs"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        with open(os.path.join(self.dir, "kest.cfg"), "w") as f:
            f.write("logfile logs\r\nlisten smtp 127.0.0.1:%d\r\nlisten pop3 127.0.0.1:1112\r\n"
                    "listen imap 127.0.0.1:%d\r\ngateway 127.0.0.1\r\nmaximuminboundmessagesize 200000000\r\n"
                    % (KEST_SMTP_PORT, PORTS["kest"]))
        self.env = dict(os.environ, KEST_INSTANCE="-imapbench", KEST_MAILBOX_DIR=os.path.join(self.dir, "MailBox"))
        self.ctl("domain", "add", DOMAIN)
        for i in range(1, USERS + 1):
            self.ctl("mailbox", "add", "user%d@%s" % (i, DOMAIN), PASSWORD)
        self.port = PORTS["kest"]
        self.process = None

    def ctl(self, *args):
        subprocess.run([os.path.join(self.dir, "kestctl")] + list(args), cwd=self.dir, env=self.env, check=True,
                       capture_output=True, timeout=60)

    def start(self):
        self.process = subprocess.Popen([os.path.join(self.dir, "kest")], cwd=self.dir, env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        wait_port(KEST_SMTP_PORT)

    def stop(self):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=60)
            self.process = None

    def root_pid(self):
        return self.process.pid

    def maildir(self, user):
        return os.path.join(self.dir, "MailBox", "domains", DOMAIN, user)

    def empty(self, users):
        self.stop()  # the store counts its mailboxes again when it opens
        for user in users:
            for sub in ("new", "cur"):
                for name in os.listdir(os.path.join(self.maildir(user), sub)):
                    os.unlink(os.path.join(self.maildir(user), sub, name))
        self.start()

    def deliver(self, users, count):
        """count messages to each user over Kest's SMTP, a few sessions at once."""
        jobs = [(user, n) for user in users for n in range(count)]
        with multiprocessing.Pool(4) as pool:
            pool.map(smtp_send, [(KEST_SMTP_PORT, jobs[k::4]) for k in range(4)])


def smtp_send(args):
    port, jobs = args
    client = smtplib.SMTP("127.0.0.1", port, timeout=120)
    for i, (user, n) in enumerate(jobs):
        client.sendmail("load@example.net", ["%s@%s" % (user, DOMAIN)], message(user, n))
        if i % 100 == 99:
            client.quit()
            client = smtplib.SMTP("127.0.0.1", port, timeout=120)
    client.quit()


class Dovecot:
    """Dovecot's IMAP set up as ../shared/bench-peers/anchors.sh sets it up,
    in its own directory (anchors.sh setup would rewrite /etc/postfix)."""

    def __init__(self, tuned):
        self.name = "dovecot-tuned" if tuned else "dovecot"
        self.dir = os.path.join(SCRATCH, self.name)
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("mail", "run", "state"):
            os.makedirs(os.path.join(self.dir, sub))
        if subprocess.run(["id", "vmail"], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "vmail"], check=True)
        self.uid, self.gid = pwd.getpwnam("vmail").pw_uid, pwd.getpwnam("vmail").pw_gid
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            for i in range(1, USERS + 1):
                f.write("user%d@%s:{PLAIN}%s::::::\n" % (i, DOMAIN, PASSWORD))
        shutil.chown(passwd, group="dovecot")
        os.chmod(passwd, 0o640)
        self.port = PORTS[self.name]
        with open(os.path.join(self.dir, "dovecot.conf"), "w") as f:
            f.write("""protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
instance_name = {name}
log_path = {d}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = {uid}
last_valid_uid = {uid}
mail_location = maildir:{d}/mail/%d/%n
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={d}/mail/%d/%n
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
# The IDLE phase's 1,000 sessions: 100 per user from one address.
mail_max_userip_connections = 2000
service imap {{
  process_limit = 2000
}}
service anvil {{
  client_limit = 5000
}}
service auth {{
  client_limit = 5000
}}
""".format(d=self.dir, name=self.name, uid=self.uid, gid=self.gid, port=self.port))
            if tuned:
                f.write("""# High-performance process modes, as anchors.sh's DOVECOT_TUNED=1.
service imap-login {
  service_count = 0
  process_min_avail = 2
}
service imap {
  service_count = 100
  process_min_avail = 10
}
""")
        for i in range(1, USERS + 1):
            for sub in ("tmp", "new", "cur"):
                os.makedirs(os.path.join(self.maildir("user%d" % i), sub))
        subprocess.run(["chown", "-R", "vmail:vmail", os.path.join(self.dir, "mail")], check=True)
        self.master = None

    def conf(self):
        return os.path.join(self.dir, "dovecot.conf")

    def start(self):
        subprocess.run(["dovecot", "-c", self.conf()], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        pid_file = os.path.join(self.dir, "run", "master.pid")
        for _ in range(100):
            if os.path.exists(pid_file):
                break
            time.sleep(0.1)
        with open(pid_file) as f:
            self.master = int(f.read())

    def stop(self):
        if self.master:
            subprocess.run(["doveadm", "-c", self.conf(), "stop"], capture_output=True)
            for _ in range(100):
                if not os.path.exists("/proc/%d" % self.master):
                    break
                time.sleep(0.1)
            self.master = None

    def root_pid(self):
        return self.master

    def maildir(self, user):
        return os.path.join(self.dir, "mail", DOMAIN, user)

    def empty(self, users):
        self.stop()
        for user in users:
            shutil.rmtree(self.maildir(user))
            for sub in ("tmp", "new", "cur"):
                os.makedirs(os.path.join(self.maildir(user), sub))
            subprocess.run(["chown", "-R", "vmail:vmail", self.maildir(user)], check=True)
        self.start()

    def deliver(self, users, count):
        """As Postfix's virtual delivery does: write into tmp/, rename into new/."""
        for user in users:
            box = self.maildir(user)
            for n in range(count):
                name = "%d.M%dP%d.bench" % (time.time(), n, os.getpid())
                with open(os.path.join(box, "tmp", name), "wb") as f:
                    f.write(message(user, n).replace(b"\r\n", b"\n"))
                    f.flush()
                    os.fsync(f.fileno())
                os.chown(os.path.join(box, "tmp", name), self.uid, self.gid)
                os.rename(os.path.join(box, "tmp", name), os.path.join(box, "new", name))


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %d" % port)


# ----------------------------------------------------------------- client

class Client:
    """A small blocking IMAP client: commands in, tagged reply out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb", buffering=1 << 16)
        self.file.readline()
        self.tag = 0

    def command(self, text):
        """Sends the command; returns (tagged line, literals received)."""
        self.tag += 1
        tag = b"t%d" % self.tag
        self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        literals = []
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("connection closed")
            while line.endswith(b"}\r\n") and b"{" in line:
                size = int(line[line.rindex(b"{") + 1:-3])
                literals.append(self.file.read(size))
                line = self.file.readline()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(line.decode(errors="replace"))
                return line, literals

    def close(self):
        self.sock.close()


def fetch_sessions(args):
    """One client: rounds sessions, each fetching the next batch of 50."""
    port, user, rounds = args
    messages = size = 0
    for k in range(rounds):
        client = Client(port)
        client.command("LOGIN %s@%s %s" % (user, DOMAIN, PASSWORD))
        client.command("SELECT INBOX")
        _, literals = client.command("FETCH %d:%d (BODY.PEEK[HEADER] BODY.PEEK[TEXT])" % (k * BATCH + 1, (k + 1) * BATCH))
        if len(literals) != 2 * BATCH or not all(b"Subject: bench" in h for h in literals[0::2]):
            raise RuntimeError("%s round %d: %d literals" % (user, k, len(literals)))
        messages += BATCH
        size += sum(len(x) for x in literals)
        client.command("LOGOUT")
        client.close()
    return messages, size


def run_fetch(server, rounds):
    users = ["user%d" % i for i in range(1, USERS + 1)]
    server.empty(users)
    server.deliver(users, rounds * BATCH)
    time.sleep(1)
    cpu0, own0, t0 = cpu_seconds(server.root_pid()), own_cpu(), time.time()
    with multiprocessing.Pool(USERS) as pool:
        results = pool.map(fetch_sessions, [(server.port, user, rounds) for user in users])
    wall = time.time() - t0
    sessions = USERS * rounds
    server_cpu = cpu_seconds(server.root_pid()) - cpu0
    return {"phase": "fetch", "sessions": sessions, "messages": sum(r[0] for r in results),
            "bytes": sum(r[1] for r in results), "wall_s": round(wall, 3),
            "sessions_per_s": round(sessions / wall, 1), "messages_per_s": round(sum(r[0] for r in results) / wall, 1),
            "server_cpu_s": round(server_cpu, 3), "server_cpu_ms_per_session": round(1000 * server_cpu / sessions, 2),
            "client_cpu_s": round(own_cpu() - own0, 3)}


def run_mbsync(server, count):
    user = "user1"
    server.empty([user])
    server.deliver([user], count)
    time.sleep(1)
    results = {}
    for run in ("cold", "warm"):
        work = tempfile.mkdtemp(prefix="mbsync-", dir=SCRATCH)
        rc = os.path.join(work, "mbsyncrc")
        with open(rc, "w") as f:
            # The Maildir's flushes would measure the disk, not the server.
            f.write("FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort %d\nUser %s@%s\nPass %s\nSSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath %s/\nInbox %s/INBOX\n\n"
                    "Channel bench\nFar :remote:INBOX\nNear :local:INBOX\nSync Pull\nCreate Near\nSyncState *\n"
                    % (server.port, user, DOMAIN, PASSWORD, work, work))
        cpu0, t0 = cpu_seconds(server.root_pid()), time.time()
        result = subprocess.run(["mbsync", "-q", "-c", rc, "-a"], capture_output=True, timeout=1800,
                                env=dict(os.environ, HOME=work))
        wall = time.time() - t0
        cpu = cpu_seconds(server.root_pid()) - cpu0
        got = len(os.listdir(os.path.join(work, "INBOX", "new"))) + len(os.listdir(os.path.join(work, "INBOX", "cur")))
        if result.returncode != 0 or got != count:
            raise RuntimeError("mbsync: rc %d, %d of %d messages: %s" % (result.returncode, got, count,
                                                                         (result.stdout + result.stderr)[-500:]))
        results[run] = {"wall_s": round(wall, 3), "server_cpu_s": round(cpu, 3)}
        shutil.rmtree(work)
    return {"phase": "mbsync", "messages": count, "cold": results["cold"], "warm": results["warm"]}


async def idle_session(port, user, ready, heard, stop):
    # A server that takes connections slowly (a process each) may refuse
    # some of a burst: such a client comes again, as mail programs do.
    for attempt in range(100):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
            if not (await reader.readline()).startswith(b"* OK"):
                raise ConnectionError("no greeting")
            writer.write(("a LOGIN %s@%s %s\r\nb SELECT INBOX\r\nc IDLE\r\n" % (user, DOMAIN, PASSWORD)).encode())
            while True:
                line = await reader.readline()
                if not line:
                    raise ConnectionError("closed")
                if line.startswith(b"+"):
                    break
            break
        except (OSError, ConnectionError):
            await asyncio.sleep(0.2)
    else:
        raise RuntimeError("an IDLE session could not be opened")
    ready.release()

    async def listen():
        told = False
        while line := await reader.readline():
            if line.endswith(b"EXISTS\r\n") and not told:
                heard.append(time.time())
                told = True

    listener = asyncio.create_task(listen())
    await stop.wait()
    writer.write(b"DONE\r\nz LOGOUT\r\n")
    await writer.drain()
    try:
        await asyncio.wait_for(listener, 30)
    finally:
        writer.close()


async def run_idle_async(server, sessions):
    users = ["user%d" % (1 + i % USERS) for i in range(sessions)]
    # Every mailbox was opened once before the count starts: what is told
    # is what the sessions cost, not what a first login loads.
    for i in range(1, USERS + 1):
        client = Client(server.port)
        client.command("LOGIN user%d@%s %s" % (i, DOMAIN, PASSWORD))
        client.command("SELECT INBOX")
        client.command("LOGOUT")
        client.close()
    await asyncio.sleep(1)
    rss0, pss0 = memory_kib(server.root_pid())
    ready, heard, stop = asyncio.Semaphore(0), [], asyncio.Event()
    tasks = []
    # Fifty at a time, each fifty in IDLE before the next connect.
    for start in range(0, len(users), 50):
        batch = users[start:start + 50]
        for user in batch:
            tasks.append(asyncio.create_task(idle_session(server.port, user, ready, heard, stop)))
        for _ in batch:
            await asyncio.wait_for(ready.acquire(), 120)
    await asyncio.sleep(2)
    rss1, pss1 = memory_kib(server.root_pid())
    delivered = time.time()
    await asyncio.get_running_loop().run_in_executor(None, server.deliver, ["user1"], 1)
    listening = users.count("user1")
    for _ in range(200):
        if len(heard) >= listening:
            break
        await asyncio.sleep(0.05)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return {"phase": "idle", "sessions": sessions, "rss_kib_before": rss0, "pss_kib_before": pss0,
            "rss_kib_idle": rss1, "pss_kib_idle": pss1,
            "pss_kib_per_session": round((pss1 - pss0) / sessions, 1),
            "announced": "%d of %d" % (len(heard), listening),
            "announce_s_max": round(max(heard) - delivered, 3) if heard else None}


def run_idle(server, sessions):
    server.empty(["user%d" % i for i in range(1, USERS + 1)])
    return asyncio.run(run_idle_async(server, sessions))


# ------------------------------------------------------------------- main

def summary(rows):
    """Medians per server and phase, as a Markdown table."""
    lines = ["| server | fetch sessions/s | fetch msgs/s | server CPU ms/session | mbsync cold s (server CPU s) "
             "| mbsync warm s (server CPU s) | PSS KiB in IDLE (per session) | IDLE heard in s |",
             "|---|---|---|---|---|---|---|---|"]
    for name in dict.fromkeys(r["server"] for r in rows):
        mine = [r for r in rows if r["server"] == name]
        fetch = [r for r in mine if r["phase"] == "fetch"]
        sync = next((r for r in mine if r["phase"] == "mbsync"), None)
        idle = next((r for r in mine if r["phase"] == "idle"), None)
        median = lambda key: round(statistics.median(r[key] for r in fetch), 2) if fetch else "-"
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, median("sessions_per_s"), median("messages_per_s"), median("server_cpu_ms_per_session"),
            "%s (%s)" % (sync["cold"]["wall_s"], sync["cold"]["server_cpu_s"]) if sync else "-",
            "%s (%s)" % (sync["warm"]["wall_s"], sync["warm"]["server_cpu_s"]) if sync else "-",
            "%d (%s)" % (idle["pss_kib_idle"], idle["pss_kib_per_session"]) if idle else "-",
            "%s (%s)" % (idle["announce_s_max"], idle["announced"]) if idle else "-"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runtime", required=True, help="an installed Kest runtime directory")
    parser.add_argument("--servers", default="kest,dovecot,dovecot-tuned")
    parser.add_argument("--phases", default="fetch,mbsync,idle")
    parser.add_argument("--rounds", type=int, default=20, help="sessions per fetch client")
    parser.add_argument("--runs", type=int, default=3, help="fetch runs per server, taken in turns")
    parser.add_argument("--sync-messages", type=int, default=10000)
    parser.add_argument("--idle-sessions", type=int, default=1000)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.makedirs(SCRATCH, exist_ok=True)
    # Every server runs for the whole run, and the servers take turns in
    # each phase, so that the load others put on a shared machine falls on
    # all of them alike.
    servers = [Kest(os.path.abspath(args.runtime)) if name == "kest" else Dovecot(name == "dovecot-tuned")
               for name in args.servers.split(",")]
    rows = []
    try:
        for server in servers:
            server.start()
        for phase in args.phases.split(","):
            for _ in range(args.runs if phase == "fetch" else 1):
                for server in servers:
                    if phase == "fetch":
                        row = run_fetch(server, args.rounds)
                    elif phase == "mbsync":
                        row = run_mbsync(server, args.sync_messages)
                    else:
                        row = run_idle(server, args.idle_sessions)
                    row["server"] = server.name
                    rows.append(row)
                    print(json.dumps(row), flush=True)
                    if args.json:
                        with open(args.json, "a") as f:
                            f.write(json.dumps(row) + "\n")
    finally:
        for server in servers:
            server.stop()
    print(summary(rows))


if __name__ == "__main__":
    main()
