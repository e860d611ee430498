"""XML-RPC at /rpc, driven by Python's xmlrpc.client: calls, multicalls,
faults, and documents the server refuses."""
import http.client
import unittest
import xmlrpc.client

import test_rpc_http
from harness import TIMEOUT
from rpc_tables import METHODS, NOTIFICATIONS


class XmlRpc(test_rpc_http.RpcTestCase):
    def proxy(self):
        proxy = xmlrpc.client.ServerProxy(self.url + "/rpc", allow_none=True)
        self.addCleanup(proxy("close"))
        return proxy

    def test_calls_and_multicalls_round_trip(self):
        proxy = self.proxy()
        self.assertEqual(proxy.system.listMethods(), METHODS)
        self.assertEqual(proxy.system.listNotifications("token:ignored"), NOTIFICATIONS)
        multi = xmlrpc.client.MultiCall(proxy)
        multi.system.listNotifications()
        multi.system.listMethods()
        self.assertEqual(list(multi()), [NOTIFICATIONS, METHODS])

    def test_failures_are_faults(self):
        proxy = self.proxy()
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            proxy.tulvo.nope(1, "two", [3.5, True], {"k": None})
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString),
                         (1, "No such method: tulvo.nope"))
        multi = xmlrpc.client.MultiCall(proxy)
        multi.system.listMethods()
        multi.tulvo.nope()
        results = multi()
        self.assertEqual(results[0], METHODS)
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            results[1]
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString),
                         (1, "No such method: tulvo.nope"))

    def test_refused_documents_get_400(self):
        def nested(levels):
            return ("<array><data><value>" * levels + "x" + "</value></data></array>" * levels)

        def call(value):
            return ("<?xml version='1.0'?><methodCall><methodName>system.listMethods</methodName>"
                    "<params><param><value>" + value + "</value></param></params></methodCall>")
        cases = [
            ("entity declaration", "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY e 'x'>]>"
             "<methodCall><methodName>system.listMethods</methodName></methodCall>", 400),
            ("65 levels", call(nested(20).replace("x", "<string>x</string>")), 400),
            ("64 levels", call(nested(20)), 200),
            ("not a methodCall", "<methodResponse/>", 400),
            ("not XML", "{}", 400),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
                conn.request("POST", "/rpc", body=body.encode(), headers={"Content-Type": "text/xml"})
                response = conn.getresponse()
                reply = response.read()
                conn.close()
                self.assertEqual(response.status, expected)
                if expected == 400:
                    self.assertEqual(reply, b"")
                else:
                    self.assertEqual(response.getheader("Content-Type"), "text/xml")
                    self.assertTrue(reply.startswith(b'<?xml version="1.0"?><methodResponse><params>'))


if __name__ == "__main__":
    unittest.main()
