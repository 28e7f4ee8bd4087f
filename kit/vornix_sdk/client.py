"""The kit's API client, as far as the native modules use it: JSON calls and file uploads to the platform."""

import os
from urllib.parse import quote

import requests

from vornix_sdk.exceptions.api import NotFoundException


class ApiClient:
    """Talks to the platform's HTTP API at `base_url`.  Paths are relative to it and percent-encoded; an
    answer outside the 2xx range raises `requests.HTTPError`."""

    def __init__(self, base_url, timeout=30, tenant=None, project=None):
        self.base_url = base_url if base_url.endswith("/") else base_url + "/"
        self.timeout = timeout
        self._session = requests.Session()
        # The records of the tenant and project the client works in (anything with an `id`).
        self._tenant = tenant
        self._project = project

    def _url(self, path):
        return self.base_url + quote(path, safe="/")

    @staticmethod
    def _json(body):
        return body.model_dump(mode="json") if hasattr(body, "model_dump") else body

    def _send(self, method, path, body, response_class):
        response = self._session.request(method, self._url(path), json=self._json(body), timeout=self.timeout)
        response.raise_for_status()
        answer = response.json() if response.content else None
        return answer if response_class is None else response_class.model_validate(answer)

    def get(self, path, response_class=None, scope=None):
        """The record at `path`; `scope` is sent as a query parameter.  A 404 answer raises the kit's
        `NotFoundException`."""
        params = None if scope is None else {"scope": scope}
        response = self._session.get(self._url(path), params=params, timeout=self.timeout)
        if response.status_code == 404:
            raise NotFoundException(path)
        response.raise_for_status()
        answer = response.json() if response.content else None
        return answer if response_class is None else response_class.model_validate(answer)

    def post(self, path, body, response_class=None):
        return self._send("POST", path, body, response_class)

    def put(self, path, body, response_class=None):
        return self._send("PUT", path, body, response_class)

    def upload_file(self, path, local_path, progress=None):
        """PUTs the bytes of `local_path` to `path`; `progress` (a progress display) shows one task for the
        file, its total the file's size, removed again before returning."""
        with open(local_path, "rb") as file:
            data = file.read()
        task = None
        if progress is not None:
            task = progress.add_task("[cyan]" + os.path.basename(local_path), total=len(data))
        try:
            response = self._session.put(self._url(path), data=data, timeout=self.timeout,
                                         headers={"Content-Type": "application/octet-stream"})
            response.raise_for_status()
            if task is not None:
                progress.update(task, advance=len(data))
        finally:
            if task is not None:
                progress.remove_task(task)
