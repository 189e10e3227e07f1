"""The Python test harness writes a loopback DNS server into every
configuration, so that no test instance can send a DNS question off the
machine."""

import os
import unittest

from kest_instance import KestInstance, with_loopback_gateway


def gateways(config_text):
    found = []
    for line in config_text.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == "gateway":
            found.append(fields[1])
    return found


class HarnessGateway(unittest.TestCase):
    def test_every_written_configuration_has_a_loopback_gateway(self):
        for lines in ([], ["serverhostname test.example"], ["gateway 127.0.0.77"]):
            instance = KestInstance(lines)
            try:
                with open(os.path.join(instance.dir, "kest.cfg")) as f:
                    found = gateways(f.read())
                self.assertEqual(len(found), 1, lines)
                self.assertTrue(found[0].startswith("127."), lines)
                self.assertIn("KEST_DNS_WAIT_MS", instance.env)
            finally:
                instance.close()
        with self.assertRaises(ValueError):
            with_loopback_gateway(["gateway 192.0.2.1"])


if __name__ == "__main__":
    unittest.main()
