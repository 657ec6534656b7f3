# A real SMTP server for the mail transport's tests: aiosmtpd on 127.0.0.1
# with TLS from the first byte and an XOAUTH2 authenticator that answers a
# bad token as the providers do (a 334 error challenge, then 535). Each
# message is written to <folder>/<n>.eml exactly as received (dot-stuffing
# undone) beside <n>.json with its envelope; every connection adds a line to
# <folder>/connections.log.
# Usage: smtp_server.py <port> <cert> <key> <email> <token> <folder> <mode>
# mode "drop" closes the connection once a message is kept, without a reply.
import asyncio
import base64
import json
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

PORT, CERT, KEY, EMAIL, TOKEN, FOLDER, MODE = sys.argv[1:8]
PORT = int(PORT)


class Handler:
    def __init__(self):
        self.count = 0

    async def auth_XOAUTH2(self, server, args):
        fields = {}
        try:
            text = base64.b64decode(args[1], validate=True).decode('utf-8') if len(args) > 1 else ''
            parts = text.split('\x01')
            if parts[-2:] != ['', ''] or len(parts) != 4:
                raise ValueError(text)
            for part in parts[:2]:
                key, _, value = part.partition('=')
                fields[key] = value
        except ValueError:
            fields = {}
        if fields.get('user') == EMAIL and fields.get('auth') == 'Bearer ' + TOKEN:
            return AuthResult(success=True, auth_data=EMAIL)
        error = json.dumps({'status': '400', 'schemes': 'Bearer', 'scope': 'https://mail.example/'})
        await server.challenge_auth(error.encode(), encode_to_b64=True)
        return AuthResult(success=False, handled=False, message='535 5.7.8 Username and Password not accepted')

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = os.path.join(FOLDER, str(self.count))
        with open(name + '.eml.part', 'wb') as out:
            out.write(envelope.original_content)
        with open(name + '.json', 'w') as out:
            json.dump({'from': envelope.mail_from, 'to': envelope.rcpt_tos}, out)
        os.rename(name + '.eml.part', name + '.eml')
        if MODE == 'drop':
            server.transport.abort()
        return '250 2.0.0 Ok: queued as %d' % self.count


# The controller's own probe at start is not logged.
started = False


class LoggedSMTP(SMTP):
    def connection_made(self, transport):
        if started:
            with open(os.path.join(FOLDER, 'connections.log'), 'a') as log:
                log.write('connection\n')
        super().connection_made(transport)


class Server(Controller):
    def factory(self):
        return LoggedSMTP(self.handler, hostname='smtp.yandex.ru', auth_require_tls=False,
                          auth_exclude_mechanism=['LOGIN', 'PLAIN'], **self.SMTP_kwargs)



context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(CERT, KEY)
controller = Server(Handler(), hostname='127.0.0.1', port=PORT, ssl_context=context)
controller.start()
started = True
print('ready', flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()
