"""A loopback stand-in for the platform's adapter API, served by a ThreadingHTTPServer on 127.0.0.1.

    POST adapters/<adapter>/revisions                       create a revision (answer: its record)
    PUT  adapters/<adapter>/revisions/<revision>/files/<p>  store one file of the revision
    PUT  adapters/<adapter>/revisions/<revision>            finish the revision (answer: the stored record)
    PUT  adapters/<adapter>                                 update the adapter (answer: the stored record)

Adapters must be registered first (`add_adapter`); revisions get the ids "r1", "r2", ... per adapter.
Everything is kept in memory; `requests` logs (method, path, body) for each request, the path
percent-decoded (with its query, if any), the body the decoded JSON or the raw bytes of a file.  `fail_at(n, status)` answers the
n-th request (counted from 1 over the server's life) with that status instead.
"""

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit


@dataclass
class Revision:
    record: dict
    files: dict = field(default_factory=dict)  # relative path -> bytes, in upload order


class Platform:
    def __init__(self):
        self.adapters = {}  # id -> record
        self.revisions = {}  # adapter id -> {revision id -> Revision}
        self.requests = []
        self.failures = {}  # request number -> status
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def base_url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/"

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def add_adapter(self, adapter_id, **fields):
        self.adapters[str(adapter_id)] = {"id": str(adapter_id), **fields}
        self.revisions[str(adapter_id)] = {}
        return dict(self.adapters[str(adapter_id)])

    def fail_at(self, n, status=500):
        self.failures[n] = status

    def published(self, adapter_id):
        """The adapter's revisions, in creation order."""
        return list(self.revisions[str(adapter_id)].values())

    # -- serving ---------------------------------------------------------------------------------------

    def _answer(self, method, path, body):
        parts = path.strip("/").split("/")
        if len(parts) < 2 or parts[0] != "adapters" or parts[1] not in self.adapters:
            return 404, {"detail": "not found"}
        adapter_id, rest = parts[1], parts[2:]
        revisions = self.revisions[adapter_id]
        if method == "GET" and not rest:
            return 200, self.adapters[adapter_id]
        if method == "PUT" and not rest:
            self.adapters[adapter_id] = dict(json.loads(body), id=adapter_id)
            return 200, self.adapters[adapter_id]
        if method == "POST" and rest == ["revisions"]:
            revision_id = f"r{len(revisions) + 1}"
            revisions[revision_id] = Revision({"id": revision_id, "state": "pending"})
            return 201, revisions[revision_id].record
        if len(rest) < 2 or rest[0] != "revisions" or rest[1] not in revisions:
            return 404, {"detail": "not found"}
        revision = revisions[rest[1]]
        if method == "PUT" and len(rest) == 2:
            revision.record = dict(json.loads(body), id=rest[1])
            return 200, revision.record
        if method == "PUT" and len(rest) > 3 and rest[2] == "files":
            revision.files["/".join(rest[3:])] = body
            return 201, {}
        return 404, {"detail": "not found"}

    def _handler(self):
        platform = self

        class Handler(BaseHTTPRequestHandler):
            def _serve(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                # the query is split off before decoding, so a "?" in a file name stays in the name
                address = urlsplit(self.path)
                path = unquote(address.path)
                logged = path + ("?" + unquote(address.query) if address.query else "")
                with platform._lock:
                    is_json = self.headers.get("Content-Type", "").startswith("application/json")
                    platform.requests.append((self.command, logged, json.loads(body) if is_json else body))
                    status = platform.failures.get(len(platform.requests))
                    if status is not None:
                        answer = {"detail": "failed on purpose"}
                    else:
                        status, answer = platform._answer(self.command, path, body)
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = _serve

            def log_message(self, *args):  # quiet
                pass

        return Handler
