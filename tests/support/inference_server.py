"""A scripted stand-in for the inference server's /health and /metrics
endpoints: a real ThreadingHTTPServer on 127.0.0.1 (ephemeral port), and a
recording API client for the deployment monitor.

Plain classes, importable without pytest.
"""

import queue
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace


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


class RecordingClient:
    """The kit's API client as the monitor uses it: `_tenant`/`_project` ids,
    `get` (the record `found`, or NotFoundException when it is None), `post`
    (returns `created`) and `put` (recorded; `put_errors` are raised first, one per call)."""

    def __init__(self, found=None, created=None, tenant=7, project=12):
        self._tenant, self._project = SimpleNamespace(id=tenant), SimpleNamespace(id=project)
        self.found, self.created = found, created
        self.calls = []
        self.put_errors = []
        self.updates = queue.Queue()

    def get(self, path, **keywords):
        from vornix_sdk.exceptions.api import NotFoundException

        self.calls.append(("get", path, keywords))
        if self.found is None:
            raise NotFoundException(path)
        return self.found

    def post(self, path, body, **keywords):
        self.calls.append(("post", path, body, keywords))
        return self.created

    def put(self, path, body):
        self.calls.append(("put", path))
        if self.put_errors:
            raise self.put_errors.pop(0)
        self.updates.put((path, body))

    def sent(self):
        """Every update sent so far, in order."""
        sent = []
        while not self.updates.empty():
            sent.append(self.updates.get())
        return sent
