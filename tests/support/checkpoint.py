"""Stand-ins around the checkpoint callbacks: an API client that records its calls, and a model whose
save_pretrained writes one small file."""

import copy
import os
import types


class RecordingClient:
    """Stands in for the kit's API client: records each call as (method, args, kwargs); `post` answers a new
    record with the next of `revision_ids`, `put` a copy of the body it was sent (a new object) — for a
    revision update, with the next of `finished_ids` as its id when those are given, as a platform that
    answers with another record may."""

    def __init__(self, revision_ids=("r1", "r2", "r3"), finished_ids=()):
        self.calls = []
        self.answers = []
        self._revision_ids = iter(revision_ids)
        self._finished_ids = iter(finished_ids)

    def post(self, *args, **kwargs):
        self.calls.append(("post", args, kwargs))
        answer = types.SimpleNamespace(id=next(self._revision_ids))
        self.answers.append(answer)
        return answer

    def put(self, *args, **kwargs):
        self.calls.append(("put", args, kwargs))
        answer = copy.copy(args[1])
        if "/revisions/" in args[0]:
            answer.id = next(self._finished_ids, answer.id)
        self.answers.append(answer)
        return answer

    def upload_file(self, *args, **kwargs):
        self.calls.append(("upload_file", args, kwargs))


class SavingModel:
    """A model whose save_pretrained makes the directory, writes one small file, "model.bin", into it and
    records where."""

    def __init__(self):
        self.saved_to = []

    def save_pretrained(self, directory):
        self.saved_to.append(directory)
        os.makedirs(directory, exist_ok=True)  # as the libraries' save_pretrained does
        with open(os.path.join(directory, "model.bin"), "wb") as file:
            file.write(b"weights")
