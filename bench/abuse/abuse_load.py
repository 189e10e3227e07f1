"""Load with bad behaviour, run on demand against a build's programs:

    KEST_BIN_DIR=build-rel/bin python3 bench/abuse/abuse_load.py [SECONDS]

1,000 idle connections, plus 100 abusive clients on SMTP and POP3 that
reconnect whenever the server drops them: a third
send endless lines with no line end (1 MB at a time), a third send 10,000
RCPTs, a third pipeline commands and never read a reply. Meanwhile a
well-behaved client sends a message and collects it over POP3 again and
again. Prints the well-behaved client's round trips (median, worst), the
time each of its replies took (greeting, every command; median, 99th
percentile, worst, and how many took over a second), the child's peak
resident memory, and how many abusive connections the server dropped."""

import os
import poplib
import smtplib
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from kest_instance import KestInstance  # noqa: E402

IDLE = 1000
ABUSERS = 100


def child_pid(parent):
    with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
        return int(f.read().split()[0])


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def abuser(kind, port, stop, dropped):
    """Abuses one connection after another: when the server drops it, the
    abuser comes back at once."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.settimeout(2)
                if kind == "long-line":
                    chunk = b"x" * (1 << 20)
                elif kind == "rcpts":
                    chunk = b"HELO a\r\nMAIL FROM:<a@b.test>\r\n" + b"RCPT TO:<joe@example.com>\r\n" * 10000
                else:
                    chunk = b"NOOP\r\n" * 100000
                while not stop.is_set():
                    try:
                        sock.sendall(chunk)
                    except socket.timeout:
                        continue
                    if kind == "rcpts":
                        chunk = b"NOOP\r\n" * 10000  # and then it never reads
        except OSError:
            dropped.append(kind)


def timed(replies, call, *args):
    """Runs one client call (one command and its reply) and records how long
    the reply took."""
    started = time.monotonic()
    result = call(*args)
    replies.append((time.monotonic() - started, getattr(call, "__name__", str(call))))
    return result


def well_behaved(kest, stop, round_trips, replies):
    n = 0
    while not stop.is_set():
        n += 1
        started = time.monotonic()
        client = timed(replies, smtplib.SMTP, "127.0.0.1", kest.smtp_port, None, 30)
        timed(replies, client.ehlo)
        timed(replies, client.mail, "ann@outside.test")
        timed(replies, client.rcpt, "joe@example.com")
        timed(replies, client.data, b"Subject: %d\r\n\r\nhello\r\n" % n)
        timed(replies, client.quit)
        pop = timed(replies, poplib.POP3, "127.0.0.1", kest.pop3_port, 30)
        timed(replies, pop.user, "joe")
        timed(replies, pop.pass_, "secret")
        for number in range(1, len(timed(replies, pop.list)[1]) + 1):
            timed(replies, pop.retr, number)
            timed(replies, pop.dele, number)
        timed(replies, pop.quit)
        round_trips.append(time.monotonic() - started)
        time.sleep(0.2)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    with KestInstance(["tcpidletime 10000"]) as kest:
        kest.add_domain("example.com")
        kest.add_mailbox("joe@example.com", "secret")
        child = child_pid(kest.process.pid)
        idle = [socket.create_connection(("127.0.0.1", kest.smtp_port if i % 2 else kest.pop3_port))
                for i in range(IDLE)]
        stop = threading.Event()
        dropped, round_trips, replies = [], [], []
        kinds = ["long-line", "rcpts", "never-reads"]
        threads = [threading.Thread(target=abuser, args=(kinds[i % 3], kest.smtp_port if i % 2 else kest.pop3_port,
                                                         stop, dropped))
                   for i in range(ABUSERS)]
        threads.append(threading.Thread(target=well_behaved, args=(kest, stop, round_trips, replies)))
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(30)
        rss = peak_rss_kb(child)
        for s in idle:
            s.close()
        print("well-behaved round trips (SMTP send + POP3 fetch): %d, median %.3f s, worst %.3f s"
              % (len(round_trips), statistics.median(round_trips), max(round_trips)))
        replies.sort()
        times = [t for t, _ in replies]
        print("well-behaved replies: %d, median %.3f s, 99th percentile %.3f s, worst %.3f s, over 1 s: %d"
              % (len(times), statistics.median(times), times[int(len(times) * 0.99)], times[-1],
                 sum(1 for t in times if t > 1.0)))
        print("slowest: " + ", ".join("%s %.3f s" % (name, t) for t, name in reversed(replies[-5:])))
        print("child peak resident memory: %d KB" % rss)
        print("abusive connections dropped by the server (each abuser comes back at once): %d" % len(dropped))


if __name__ == "__main__":
    main()
