"""A scripted stand-in for the inference server's /health and /metrics
endpoints: a real ThreadingHTTPServer on 127.0.0.1 (ephemeral port).

Plain classes, importable without pytest.
"""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ScriptedServer:
    """Answers each path from its script: a list of (status, body) answers
    given in turn, the last one repeated.  Records (path, time) of every
    request.  `port` 0 takes a free one."""

    def __init__(self, port=0, **scripts):
        self.scripts = {"/health": [(200, "")], "/metrics": [(200, "")]}
        self.scripts.update({"/" + path: list(answers) for path, answers in scripts.items()})
        self.requests = []
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = server._answer(self.path)
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def _answer(self, path):
        with self._lock:
            self.requests.append((path, time.monotonic()))
            script = self.scripts.get(path, [(404, "not found")])
            return script.pop(0) if len(script) > 1 else script[0]

    def times(self, path):
        with self._lock:
            return [when for seen, when in self.requests if seen == path]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
