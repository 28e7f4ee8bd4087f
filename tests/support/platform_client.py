"""A stand-in for the kit's API client that records its calls, for the checkpoint callbacks and the deployment
monitor alike.  Plain classes, importable without pytest."""

import copy
import queue
import types


class RecordingClient:
    """Records each call as (method, args, kwargs) in `calls`.

    - `get` answers the record `found`, or raises the kit's NotFoundException when it is none;
    - `post` answers `created` when it is given, else a new record with the next of `revision_ids` as its id;
    - `put` raises the next of `put_errors` first, if any; otherwise it keeps (path, body) for `sent()` and
      answers a copy of the body (a new object), for a revision update with the next of `finished_ids` as its
      id when those are given, as a platform that answers with another record may;
    - `upload_file` records only;
    - `_tenant` and `_project` carry the ids the deployment lookup reads.
    """

    def __init__(self, revision_ids=("r1", "r2", "r3"), finished_ids=(), found=None, created=None, tenant=7,
                 project=12):
        self._tenant, self._project = types.SimpleNamespace(id=tenant), types.SimpleNamespace(id=project)
        self.found, self.created = found, created
        self.calls = []
        self.answers = []
        self.put_errors = []
        self.updates = queue.Queue()
        self._revision_ids = iter(revision_ids)
        self._finished_ids = iter(finished_ids)

    def get(self, *args, **kwargs):
        from vornix_sdk.exceptions.api import NotFoundException

        self.calls.append(("get", args, kwargs))
        if self.found is None:
            raise NotFoundException(args[0])
        return self.found

    def post(self, *args, **kwargs):
        self.calls.append(("post", args, kwargs))
        answer = self.created if self.created is not None else types.SimpleNamespace(id=next(self._revision_ids))
        self.answers.append(answer)
        return answer

    def put(self, *args, **kwargs):
        self.calls.append(("put", args, kwargs))
        if self.put_errors:
            raise self.put_errors.pop(0)
        path, body = args[:2]
        self.updates.put((path, body))
        answer = copy.copy(body)
        if "/revisions/" in path:
            answer.id = next(self._finished_ids, answer.id)
        self.answers.append(answer)
        return answer

    def upload_file(self, *args, **kwargs):
        self.calls.append(("upload_file", args, kwargs))

    def sent(self):
        """Every (path, body) that `put` kept so far, in order."""
        sent = []
        while not self.updates.empty():
            sent.append(self.updates.get())
        return sent
