"""A scripted authoritative DNS server for the tests, on one loopback address
(UDP and TCP on the same port). It serves one zone from a list of records and
can misbehave on purpose: answer SERVFAIL or REFUSED, stay silent, cut UDP
answers short (TC, the whole answer over TCP), answer late, send forged
answers before the real one, and flood the port a question came from with
junk datagrams. It records every question it gets.

Used as a module by the Python tests:

    with ScriptedDns("127.0.53.40", {"zone": "test", "records": [...]}) as dns:
        ... dns.questions ...

and as a program by the C++ tests:

    scripted_dns.py --address 127.0.x.y --port P --config FILE --ready FILE [--log FILE]

which writes the port it serves on (port 0: a free one) into the ready
file once it serves, writes one JSON line per
question to the log file, and serves until SIGTERM (or until the process
that started it is gone).

The configuration (a dict, or JSON in the file):
  zone      the zone's apex, or a list of them; questions outside are REFUSED
  records   [owner, type, data...]: ["a.test", "A", "127.0.0.1"],
            ["a.test", "AAAA", "::1"], ["a.test", "MX", 10, "mx.a.test"],
            ["a.test", "MX", 0, "."], ["a.test", "TXT", "text", ...],
            ["a.test", "CNAME", "b.test"], ["sub.test", "NS", "ns.sub.test"],
            ["1.0.0.127.in-addr.arpa", "PTR", "mail.a.test"]
            (a name below an NS owner other than the apex gets a referral,
            with the A records of the name servers as glue)
  ttl       of every record (default 3600); negative answers carry an SOA
            whose TTL and minimum are negative_ttl (default 60)
  servfail, refused, silent, truncate: lists of names so treated
  drop_first  this many first questions get no answer
  delay_ms  every answer is sent this late
  forge     {"kinds": [...], "a": "127.0.x.y", "mx": "evil.test", "names": [...]}:
            before each answer over UDP (to the names listed, or all), one
            forged answer of each kind: "wrong-id", "other-port",
            "other-address" (from the next address up, on this server's
            port), "containing-question" (a question for "mail." + the name
            asked), "other-type"; forged answers give the "a" address or the
            "mx" exchanger
  junk      {"rate": per second, "seconds": s, "names": [...]}: after each
            question (for the names listed, or all), junk datagrams to the
            port it came from, from this server's own address and port and
            from the next address up, for that long
Every address used must be a loopback address.
"""

import argparse
import ipaddress
import json
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28}
NAMES = {v: k for k, v in TYPES.items()}


def loopback(address):
    if not ipaddress.ip_address(address).is_loopback:
        raise ValueError("test DNS off loopback: " + address)
    return address


def canonical(name):
    name = name.rstrip(".").lower()
    return name


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("latin-1")
    return out + b"\0"


def read_name(data, offset):
    """The name at offset (no compression in questions) and the offset after it."""
    labels = []
    while True:
        length = data[offset]
        if length == 0:
            return ".".join(labels), offset + 1
        labels.append(data[offset + 1:offset + 1 + length].decode("latin-1"))
        offset += 1 + length


def rdata(rtype, fields):
    if rtype == "A":
        return socket.inet_aton(fields[0])
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, fields[0])
    if rtype == "MX":
        return struct.pack("!H", int(fields[0])) + encode_name(fields[1])
    if rtype in ("NS", "CNAME", "PTR"):
        return encode_name(fields[0])
    if rtype == "TXT":
        out = b""
        for text in fields:
            raw = text.encode("latin-1")
            for i in range(0, max(len(raw), 1), 255):
                chunk = raw[i:i + 255]
                out += bytes([len(chunk)]) + chunk
        return out
    raise ValueError("record type " + rtype)


def record(owner, rtype, data, ttl):
    return encode_name(owner) + struct.pack("!HHIH", TYPES[rtype], 1, ttl, len(data)) + data


class ScriptedDns:
    def __init__(self, address, config, port=53, log=None):
        self.address = loopback(address)
        self.port = port
        self.config = config
        zones = config["zone"] if isinstance(config["zone"], list) else [config["zone"]]
        self.zones = [canonical(z) for z in zones]
        self.ttl = config.get("ttl", 3600)
        self.negative_ttl = config.get("negative_ttl", 60)
        self.records = {}
        for entry in config.get("records", []):
            key = (canonical(entry[0]), entry[1])
            self.records.setdefault(key, []).append(rdata(entry[1], entry[2:]))
        self.owners = {owner for owner, _ in self.records}
        self.cuts = {owner for owner, rtype in self.records if rtype == "NS" and owner not in self.zones}
        self.questions = []
        self.log = log
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.junk_targets = []
        forge = config.get("forge") or {}
        self.forge_kinds = forge.get("kinds", [])
        self.forge_names = forge.get("names")
        self.forge_a = loopback(forge["a"]) if "a" in forge else None
        self.forge_mx = forge.get("mx")
        self.other_address = str(ipaddress.ip_address(self.address) + 1)

    def add(self, owner, rtype, *data):
        """Publishes one more record while the server runs (a key made by the
        program under test, say)."""
        with self.lock:
            self.records.setdefault((canonical(owner), rtype), []).append(rdata(rtype, list(data)))
            self.owners.add(canonical(owner))

    # ------------------------------------------------------------ serving

    def start(self):
        """Binds UDP and TCP on the port (port 0: a free one for both) and serves."""
        while True:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((self.address, self.port))
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                self.tcp.bind((self.address, self.udp.getsockname()[1]))
                break
            except OSError:
                self.udp.close()
                self.tcp.close()
                if self.port:
                    raise
        self.port = self.udp.getsockname()[1]
        self.tcp.listen(16)
        self.forger_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.forger_port.bind((self.address, 0))
        self.forger_address = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.forger_address.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.forger_address.bind((self.other_address, self.port))
        for target in (self.serve_udp, self.serve_tcp, self.flood):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self.threads.append(thread)
        return self

    def stop(self):
        self.stopping.set()
        for s in (self.udp, self.tcp, self.forger_port, self.forger_address):
            try:
                s.close()
            except OSError:
                pass
        for thread in self.threads:
            thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def serve_udp(self):
        self.udp.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                query, peer = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.take(query, peer, tcp=False)

    def serve_tcp(self):
        self.tcp.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, peer = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve_connection, args=(conn, peer), daemon=True).start()

    def serve_connection(self, conn, peer):
        with conn:
            conn.settimeout(5)
            try:
                length = struct.unpack("!H", self.read_exactly(conn, 2))[0]
                query = self.read_exactly(conn, length)
            except (OSError, ValueError, struct.error):
                return
            self.take(query, peer, tcp=True, conn=conn)

    @staticmethod
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ValueError("closed")
            data += chunk
        return data

    # ------------------------------------------------------------ answers

    def take(self, query, peer, tcp, conn=None):
        try:
            qid, flags = struct.unpack("!HH", query[:4])
            name, end = read_name(query, 12)
            qtype, qclass = struct.unpack("!HH", query[end:end + 4])
        except (struct.error, IndexError):
            return
        question = query[12:end + 4]
        entry = {"name": name, "type": NAMES.get(qtype, str(qtype)), "id": qid, "port": peer[1], "tcp": tcp}
        with self.lock:
            self.questions.append(entry)
            count = len(self.questions)
            if self.log:
                with open(self.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
        if count <= self.config.get("drop_first", 0) or canonical(name) in self.config.get("silent", []):
            return
        if not tcp:
            if self.forge_names is None or canonical(name) in self.forge_names:
                self.forge(qid, flags, name, qtype, peer)
            junk = self.config.get("junk")
            if junk and (junk.get("names") is None or canonical(name) in junk["names"]):
                with self.lock:
                    self.junk_targets.append((peer, time.time() + junk["seconds"]))
        answer = self.answer(qid, flags, question, name, qtype, tcp)
        delay = self.config.get("delay_ms", 0) / 1000.0
        if tcp:
            time.sleep(delay)
            conn.sendall(struct.pack("!H", len(answer)) + answer)
        elif delay:
            threading.Timer(delay, self.send_udp, (answer, peer)).start()
        else:
            self.send_udp(answer, peer)

    def send_udp(self, answer, peer):
        try:
            self.udp.sendto(answer, peer)
        except OSError:
            pass

    def message(self, qid, flags, question, rcode, answers=(), authority=(), additional=(), aa=True, tc=False):
        out_flags = 0x8000 | (flags & 0x0100) | rcode
        if aa:
            out_flags |= 0x0400
        if tc:
            out_flags |= 0x0200
        return (struct.pack("!HHHHHH", qid, out_flags, 1, len(answers), len(authority), len(additional)) +
                question + b"".join(answers) + b"".join(authority) + b"".join(additional))

    def zone_of(self, lowered):
        """The apex of the served zone that holds the name (the longest), or None."""
        held = [z for z in self.zones if lowered == z or lowered.endswith("." + z)]
        return max(held, key=len) if held else None

    def soa(self, zone):
        data = encode_name("ns." + zone) + encode_name("admin." + zone) + struct.pack(
            "!IIIII", 1, 3600, 600, 86400, self.negative_ttl)
        return record(zone, "SOA", data, self.negative_ttl)

    def rrset(self, owner, rtype):
        return [record(owner, rtype, data, self.ttl) for data in self.records.get((canonical(owner), rtype), [])]

    def answer(self, qid, flags, question, name, qtype, tcp):
        lowered = canonical(name)
        rtype = NAMES.get(qtype)
        zone = self.zone_of(lowered)
        if zone is None:
            return self.message(qid, flags, question, 5, aa=False)
        if lowered in self.config.get("servfail", []):
            return self.message(qid, flags, question, 2, aa=False)
        if lowered in self.config.get("refused", []):
            return self.message(qid, flags, question, 5, aa=False)
        if not tcp and lowered in self.config.get("truncate", []):
            return self.message(qid, flags, question, 0, tc=True)
        for cut in self.cuts:
            if (lowered == cut or lowered.endswith("." + cut)) and len(cut) > len(zone):
                servers = self.rrset(cut, "NS")
                glue = []
                for data in self.records[(cut, "NS")]:
                    host = canonical(read_name(data, 0)[0])
                    if host == cut or host.endswith("." + cut):  # glue only inside the cut
                        glue += self.rrset(host, "A")
                return self.message(qid, flags, question, 0, authority=servers, additional=glue, aa=False)
        answers, owner = [], lowered
        for _ in range(8):
            found = self.rrset(owner, rtype) if rtype else []
            if found:
                answers += found
                break
            alias = self.records.get((owner, "CNAME"))
            if not alias or rtype == "CNAME":
                break
            answers += self.rrset(owner, "CNAME")
            owner = canonical(read_name(alias[0], 0)[0])
            if self.zone_of(owner) is None:
                break
        if answers:
            return self.message(qid, flags, question, 0, answers=answers)
        exists = any(o == lowered or o.endswith("." + lowered) for o in self.owners)
        return self.message(qid, flags, question, 0 if exists else 3, authority=[self.soa(zone)])

    # ------------------------------------------------------------ attacks

    def forged_records(self, owner, qtype):
        if NAMES.get(qtype) == "MX" and self.forge_mx:
            return [record(owner, "MX", rdata("MX", [0, self.forge_mx]), self.ttl)]
        if NAMES.get(qtype) == "TXT":
            return [record(owner, "TXT", rdata("TXT", ["forged"]), self.ttl)]
        if self.forge_a:
            return [record(owner, "A", socket.inet_aton(self.forge_a), self.ttl)]
        return []

    def forge(self, qid, flags, name, qtype, peer):
        question = encode_name(name) + struct.pack("!HH", qtype, 1)
        for kind in self.forge_kinds:
            sock, fid, q, owner, ftype = self.udp, qid, question, name, qtype
            if kind == "wrong-id":
                fid = qid ^ random.randint(1, 0xFFFF)
            elif kind == "other-port":
                sock = self.forger_port
            elif kind == "other-address":
                sock = self.forger_address
            elif kind == "containing-question":
                owner = "mail." + name
                q = encode_name(owner) + struct.pack("!HH", qtype, 1)
            elif kind == "other-type":
                ftype = TYPES["A"] if NAMES.get(qtype) != "A" else TYPES["TXT"]
                q = encode_name(name) + struct.pack("!HH", ftype, 1)
            forged = self.message(fid, flags, q, 0, answers=self.forged_records(owner, ftype))
            try:
                sock.sendto(forged, peer)
            except OSError:
                pass

    def flood(self):
        junk = self.config.get("junk")
        if not junk:
            return
        interval = 1.0 / junk["rate"]
        sources = (self.udp, self.forger_address)
        sent = 0
        next_at = time.time()
        while not self.stopping.is_set():
            now = time.time()
            with self.lock:
                self.junk_targets = [(peer, until) for peer, until in self.junk_targets if until > now]
                targets = list(self.junk_targets)
            if not targets:
                time.sleep(0.01)
                next_at = time.time()
                continue
            for peer, _ in targets:
                data = os.urandom(random.randint(12, 600))
                try:
                    sources[sent % 2].sendto(data, peer)
                except OSError:
                    pass
                sent += 1
            next_at += interval
            delay = next_at - time.time()
            if delay > 0:
                time.sleep(delay)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--config", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    parent = os.getppid()
    with ScriptedDns(args.address, config, args.port, args.log) as dns:
        with open(args.ready + ".new", "w") as f:
            f.write("%d\n" % dns.port)
        os.rename(args.ready + ".new", args.ready)
        while not stop.wait(0.2) and os.getppid() == parent:
            pass


if __name__ == "__main__":
    main()
