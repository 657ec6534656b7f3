"""Stand-in of the browser host, run by the marlevet launcher from a kit copy.

Command line: "--protect-directory FOLDER", "--probe", "--root FOLDER".
"--root" serves the runtime and service API on 127.0.0.1 and writes
local-connection.json and executor-connection.json into FOLDER.

A test scripts it through the JSON file named by BROWSER_HOST_CONTROL, read
anew at every decision, so a running host changes its behaviour at once.
Top-level keys apply to every host; "by_digest" maps a kit digest to keys
that apply only to the host run from that kit. Keys:
  log               JSON-lines file that receives one line per event
  protect_exit      exit code of "--protect-directory" (the folder is left alone)
  protect_links     {folder: target}: the folder is made a link to target
  probe             members laid over the probe reply
  probe_exit        exit code of "--probe"
  probe_output      text written by "--probe" in place of the reply
  probe_flood       bytes written to standard output by "--probe" before it exits
  hang              "--probe" or "--protect-directory" never ends
  never_ready       "--root" never serves and never writes a connection file
  busy, draining    reported by the runtime status (draining also by drain)
  status_digest     reported in place of the kit's digest (any JSON value)
  reply_delay       seconds every reply of the runtime API waits
  reply_status      HTTP status of every runtime API reply
  reply_size        bytes every runtime API reply is padded to
  refuse_drain      drain answers {"draining": false}
  refuse_stopping   shutdown answers {"stopping": false}
  stop_delay        seconds the host keeps answering after a confirmed shutdown
  stopping_reply    while stopping: "slow" (replies past every limit) or
                    "error" (503) in place of normal replies
  navigate_unknown  a navigate answers {"state": "unknown"} and lists its
                    request id as unknown, as after a lost outcome
The connections interface and its keys: connections.py.
"""

import base64
import hashlib
import http.server
import json
import os
import secrets
import sys
import threading
import time

from host.browser.connections import Connections, Failure

KIT = os.path.dirname(os.path.abspath(sys.executable))
LOG_LOCK = threading.Lock()


def kit_digest():
    try:
        with open(os.path.join(KIT, "runtime.json"), "rb") as source:
            manifest = json.load(source)
        return hashlib.sha256(base64.b64decode(manifest["payload"])).hexdigest()
    except (OSError, ValueError, KeyError, TypeError):
        return None


DIGEST = kit_digest()


def control():
    path = os.environ.get("BROWSER_HOST_CONTROL")
    if not path:
        return {}
    try:
        with open(path, "rb") as source:
            data = json.load(source)
    except (OSError, ValueError):
        return {}
    merged = {key: value for key, value in data.items() if key != "by_digest"}
    merged.update(data.get("by_digest", {}).get(DIGEST or "", {}))
    return merged


def log(event, **details):
    path = control().get("log")
    if not path:
        return
    line = json.dumps({"event": event, "pid": os.getpid(), "digest": DIGEST, **details}) + "\n"
    with LOG_LOCK:
        with open(path, "a", encoding="utf-8") as sink:
            sink.write(line)


def hang():
    while True:
        time.sleep(3600)


def write_json_atomically(path, value):
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as sink:
        json.dump(value, sink)
    os.replace(partial, path)


def protect(folder):
    settings = control()
    log("protect", folder=folder)
    if settings.get("hang"):
        hang()
    if settings.get("protect_exit"):
        return int(settings["protect_exit"])
    target = settings.get("protect_links", {}).get(folder)
    if target is not None:
        os.makedirs(target, exist_ok=True)
        if os.path.isdir(folder) and not os.path.islink(folder):
            os.rmdir(folder)
        if not os.path.islink(folder):
            os.symlink(target, folder)
        return 0
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    return 0


def probe():
    settings = control()
    log("probe")
    if settings.get("hang"):
        hang()
    if "probe_flood" in settings:
        sys.stdout.write("x" * int(settings["probe_flood"]))
        sys.stdout.flush()
        return 0
    if "probe_output" in settings:
        sys.stdout.write(settings["probe_output"])
    else:
        reply = {"isolated": sys.flags.isolated == 1, "runtime_digest": DIGEST, "browser_available": True}
        reply.update(settings.get("probe", {}))
        sys.stdout.write(json.dumps(reply) + "\n")
    return int(settings.get("probe_exit", 0))


class Host:
    def __init__(self, folder):
        self.folder = folder
        self.draining = False
        self.stopping = False
        self.policy = {"enabled": False, "origins": []}
        self.tabs = []
        self.unknown = []
        self.next_tab = 1
        self.lock = threading.Lock()
        self.servers = []
        self.files = {}
        self.connections = Connections(control, log)

    def serve(self):
        for name, service_only in (("local-connection.json", False), ("executor-connection.json", True)):
            token = secrets.token_urlsafe(24)
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(self, name, service_only))
            server.daemon_threads = True
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            connection = {"port": server.server_address[1], "token": token}
            self.files[name] = connection
            write_json_atomically(os.path.join(self.folder, name), connection)
        log("serving", port=self.files["local-connection.json"]["port"])

    def rotate(self):
        """New tokens in both connection files, as after a restart."""
        for name, connection in self.files.items():
            renewed = {"port": connection["port"], "token": secrets.token_urlsafe(24)}
            self.files[name] = renewed
            write_json_atomically(os.path.join(self.folder, name), renewed)
        self.connections.forget_sessions()
        log("rotated")

    def stop(self, delay):
        time.sleep(delay)
        for name, connection in self.files.items():
            path = os.path.join(self.folder, name)
            try:
                with open(path, "rb") as source:
                    if json.load(source) == connection:
                        os.remove(path)
            except (OSError, ValueError):
                pass
        for server in self.servers:
            server.server_close()
        log("stopped")
        os._exit(0)


def handler(host, name, service_only):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, value, size=None):
            body = json.dumps(value).encode("utf-8")
            if size is not None and size > len(body):
                body += b" " * (size - len(body))
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length == 0:
                return {}
            return json.loads(self.rfile.read(length).decode("utf-8"))

        def handle_any(self, method):
            if self.headers.get("Authorization") != "Bearer " + host.files[name]["token"]:
                return self.reply(401, {"error": "unauthorized"})
            try:
                body = self.body()
            except ValueError:
                return self.reply(400, {"error": "invalid_json"})
            settings = control()
            path = self.path
            if path.startswith("/api/runtime/") and not service_only:
                return self.runtime(method, path, body, settings)
            if host.draining:
                return self.reply(409, {"error": "runtime_draining"})
            if path.startswith("/api/connections/") or path == "/executor/connection" or path == "/api/test/restart":
                return self.connections(method, path, body, service_only)
            return self.service(method, path, body)

        def connections(self, method, path, body, executor):
            try:
                if executor and method == "POST" and path == "/executor/connection":
                    return self.reply(200, host.connections.execute(body))
                if not executor and method == "GET" and path == "/api/connections/capabilities":
                    return self.reply(200, host.connections.capabilities())
                if not executor and method == "POST" and path == "/api/connections/action":
                    return self.reply(200, host.connections.action(body))
                if not executor and method == "POST" and path == "/api/test/restart":
                    # Rotated before the answer: a test's next call already meets the new tokens.
                    host.rotate()
                    return self.reply(200, {"restarted": True})
                return self.reply(404, {"error": "not_found"})
            except Failure as failure:
                self.reply(failure.status, {"error": failure.code})
                if failure.rotate:
                    host.rotate()

        def runtime(self, method, path, body, settings):
            log("request", method=method, path=path, body=body)
            if host.stopping:
                mode = settings.get("stopping_reply")
                if mode == "slow":
                    time.sleep(3600)
                if mode == "error":
                    return self.reply(503, {"error": "stopping"})
            if settings.get("reply_delay"):
                time.sleep(float(settings["reply_delay"]))
            status = int(settings.get("reply_status", 200))
            size = settings.get("reply_size")
            if status != 200:
                return self.reply(status, {"error": "scripted"}, size)
            if method == "GET" and path == "/api/runtime/status":
                return self.reply(200, {
                    "runtime_digest": settings.get("status_digest", DIGEST),
                    "draining": host.draining or bool(settings.get("draining")),
                    "busy": bool(settings.get("busy")),
                }, size)
            if method != "POST" or path not in ("/api/runtime/drain", "/api/runtime/shutdown",
                                                "/api/runtime/resume"):
                return self.reply(404, {"error": "not_found"})
            if body.get("runtime_digest") != DIGEST:
                return self.reply(409, {"error": "runtime_digest_mismatch"})
            if path == "/api/runtime/drain":
                if settings.get("refuse_drain"):
                    return self.reply(200, {"draining": False}, size)
                host.draining = True
                return self.reply(200, {"draining": True}, size)
            if path == "/api/runtime/resume":
                host.draining = False
                return self.reply(200, {"draining": False}, size)
            if settings.get("refuse_stopping"):
                return self.reply(200, {"stopping": False}, size)
            host.stopping = True
            self.reply(200, {"stopping": True}, size)
            threading.Thread(target=host.stop, args=(float(settings.get("stop_delay", 0)),), daemon=True).start()

        def service(self, method, path, body):
            with host.lock:
                if method == "GET" and path == "/api/status":
                    return self.reply(200, {"enabled": host.policy["enabled"], "origins": host.policy["origins"],
                                            "unknown": host.unknown})
                if method == "PUT" and path == "/api/policy":
                    log("policy", body=body)
                    enabled, origins = body.get("enabled"), body.get("origins")
                    if not isinstance(enabled, bool) or not isinstance(origins, list) or not all(
                            isinstance(o, str) and o.startswith("https://") for o in origins):
                        return self.reply(400, {"error": "invalid_policy"})
                    host.policy = {"enabled": enabled, "origins": origins}
                    host.tabs = []
                    return self.reply(200, {"enabled": enabled, "origins": origins})
                if method == "POST" and path == "/api/review":
                    request_id = body.get("request_id")
                    if request_id in host.unknown:
                        host.unknown.remove(request_id)
                    return self.reply(200, {"reviewed": request_id})
                if method == "POST" and path == "/api/action":
                    log("action", action=body.get("action"), args=body.get("args"))
                    return self.action(body.get("action"), body.get("args") or {})
                return self.reply(404, {"error": "not_found"})

        def action(self, action, args):
            # The tab list is read also while switched off: the settings
            # page reads it on every refresh.
            if action == "browser.tabs":
                return self.reply(200, {"tabs": host.tabs})
            if not host.policy["enabled"]:
                return self.reply(403, {"error": "browser_disabled"})
            if action == "browser.navigate":
                url = args.get("url")
                if not isinstance(url, str) or not url.startswith("https://"):
                    return self.reply(400, {"error": "invalid_https_url"})
                origin = "/".join(url.split("/", 3)[:3])
                if origin not in host.policy["origins"]:
                    return self.reply(403, {"error": "site_not_granted"})
                if host.unknown:
                    return self.reply(409, {"error": "unknown_requires_review"})
                if len(host.tabs) >= 8:
                    return self.reply(409, {"error": "tab_limit"})
                if control().get("navigate_unknown"):
                    host.unknown.append(args.get("request_id"))
                    return self.reply(200, {"state": "unknown"})
                tab = {"tab_id": "tab-" + str(host.next_tab), "origin": origin}
                host.next_tab += 1
                host.tabs.append(tab)
                return self.reply(200, {"state": "completed", "tab_id": tab["tab_id"]})
            tab = next((t for t in host.tabs if t["tab_id"] == args.get("tab_id")), None)
            if action in ("browser.screenshot", "browser.snapshot", "browser.close") and tab is None:
                return self.reply(404, {"error": "tab_not_found"})
            if action == "browser.screenshot":
                path = os.path.join(host.folder, tab["tab_id"] + ".png")
                with open(path, "wb") as sink:
                    sink.write(b"\x89PNG\r\n\x1a\n")
                return self.reply(200, {"local_staged_path": path})
            if action == "browser.snapshot":
                return self.reply(200, {"text": "Страница " + tab["origin"]})
            if action == "browser.close":
                host.tabs.remove(tab)
                return self.reply(200, {"closed": tab["tab_id"]})
            return self.reply(400, {"error": "unknown_action"})

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PUT(self):
            self.handle_any("PUT")

    return Handler


def root(folder):
    log("start", folder=folder)
    if control().get("never_ready"):
        hang()
    host = Host(folder)
    host.serve()
    hang()


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--protect-directory" and os.path.isabs(arguments[1]):
        return protect(arguments[1])
    if arguments == ["--probe"]:
        return probe()
    if len(arguments) == 2 and arguments[0] == "--root" and os.path.isabs(arguments[1]):
        return root(arguments[1])
    sys.stderr.write("usage: --protect-directory FOLDER | --probe | --root FOLDER\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
