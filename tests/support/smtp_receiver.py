"""A receiving SMTP server for the outbound tests (aiosmtpd, on port 25 of a
loopback address) that records what arrives."""

import collections
import threading
import time

from aiosmtpd.controller import Controller

Received = collections.namedtuple("Received", "peer mail_from rcpt_tos content encrypted")


class Recorder:
    def __init__(self):
        self.messages = []
        self.delay = 0  # seconds each DATA takes before its reply
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            time.sleep(self.delay)
        with self.lock:
            self.messages.append(Received(session.peer, envelope.mail_from, list(envelope.rcpt_tos),
                                          envelope.content, session.ssl is not None))
        return "250 OK queued"

    def received(self, recipient):
        """The messages that arrived for recipient so far."""
        with self.lock:
            return [m for m in self.messages if recipient in m.rcpt_tos]


def receiver(address, tls_context=None):
    """Starts a receiver on address:25, offering STARTTLS with tls_context
    when one is given; returns (controller, recorder)."""
    recorder = Recorder()
    kwargs = {"tls_context": tls_context, "require_starttls": False} if tls_context else {}
    controller = Controller(recorder, hostname=address, port=25, ready_timeout=10, **kwargs)
    controller.start()
    return controller, recorder


def wait(predicate, seconds=40):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False
