"""WebSocket sessions on the RPC port, driven by the websockets library:
replies on the same socket, text and binary messages, the message limit
and the Origin check of the upgrade."""
import asyncio
import unittest

import websockets

import test_rpc_http
from harness import TIMEOUT
from rpc_tables import METHODS, compact

LIST = '{"jsonrpc":"2.0","id":%d,"method":"system.listMethods"}'


def answer(request_id):
    return '{"id":%d,"jsonrpc":"2.0","result":%s}' % (request_id, compact(METHODS).decode())


class WebSocketSessions(test_rpc_http.RpcTestCase):
    def extra_args(self):
        return ("--rpc-max-request-size=1024",)

    def run_client(self, client):
        asyncio.run(asyncio.wait_for(client(), TIMEOUT))

    def test_replies_come_back_on_the_same_socket(self):
        async def client():
            for path in ["/", "/jsonrpc"]:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}{path}") as ws:
                    await ws.send(LIST % 1)
                    self.assertEqual(await ws.recv(), answer(1))
                    await ws.send((LIST % 2).encode())  # binary frames alike
                    reply = await ws.recv()
                    self.assertIsInstance(reply, str)
                    self.assertEqual(reply, answer(2))
                    await ws.send("[" + LIST % 3 + "," + LIST % 4 + "]")
                    self.assertEqual(await ws.recv(), "[" + answer(3) + "," + answer(4) + "]")
                    await ws.send("{")
                    self.assertEqual(await ws.recv(), test_rpc_http.PARSE_ERROR.decode())
        self.run_client(client)

    def test_a_message_over_the_limit_ends_the_session(self):
        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/") as ws:
                at_limit = LIST % 5
                at_limit = at_limit[:-1] + ',"x":"' + "a" * (1024 - len(at_limit) - 7) + '"}'
                self.assertEqual(len(at_limit), 1024)
                await ws.send(at_limit)
                self.assertEqual(await ws.recv(), answer(5))
                await ws.send(at_limit + " ")
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
        self.run_client(client)

    def test_an_upgrade_from_a_foreign_page_is_refused(self):
        async def client():
            with self.assertRaises(websockets.InvalidStatusCode) as caught:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/", origin="http://evil.example"):
                    pass
            self.assertEqual(caught.exception.status_code, 403)
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/", origin="http://localhost:8080") as ws:
                await ws.send(LIST % 6)
                self.assertEqual(await ws.recv(), answer(6))
        self.run_client(client)


if __name__ == "__main__":
    unittest.main()
