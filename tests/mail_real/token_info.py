# The provider's token-info endpoint as Dovecot's oauth2 passdb asks it:
# GET <path>?access_token=<token>; the one known token gives its account's
# address, any other is refused as the providers refuse it.
# Usage: token_info.py <port> <token> <email>
import http.server
import json
import sys
import urllib.parse

PORT, TOKEN, EMAIL = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        if query.get('access_token') == [TOKEN]:
            status, body = 200, {'email': EMAIL, 'active': True}
        else:
            status, body = 401, {'error': 'invalid_token'}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', PORT), Handler)
print('ready', flush=True)
server.serve_forever()
