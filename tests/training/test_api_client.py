"""The kit's stand-in API client against the loopback platform: records in and out, percent-encoded paths,
refused answers, and one display task per uploaded file."""

import pytest
import requests

from vornix_sdk.client import ApiClient
from vornix_sdk.dto.adapter import AdapterMeta, AdapterRevision
from vornix_sdk.dto.resource import VornixMetaState
from vornix_sdk.exceptions.api import NotFoundException


def test_records_paths_and_refusals(platform, tmp_path):
    platform.add_adapter("a 1")
    client = ApiClient(platform.base_url)
    revision = client.post("adapters/a 1/revisions", {}, response_class=AdapterRevision)
    assert revision == AdapterRevision(id="r1", state="pending")
    answer = client.put("adapters/a 1", AdapterMeta(id="a 1", state=VornixMetaState.READY, last_revision="r1"))
    assert answer == {"id": "a 1", "state": "ready", "last_revision": "r1"}

    local = tmp_path / "odd name%.txt"
    local.write_bytes(b"12345")
    client.upload_file("adapters/a 1/revisions/r1/files/dir/odd name%.txt", str(local))
    client.upload_file("adapters/a 1/revisions/r1/files/why?.txt", str(local))
    assert platform.published("a 1")[0].files == {"dir/odd name%.txt": b"12345", "why?.txt": b"12345"}
    assert platform.requests[-2][:2] == ("PUT", "/adapters/a 1/revisions/r1/files/dir/odd name%.txt")

    with pytest.raises(requests.HTTPError, match="404"):
        client.post("adapters/unknown/revisions", {})
    assert client.get("adapters/a 1", response_class=AdapterMeta, scope="names").last_revision == "r1"
    assert platform.requests[-1][:2] == ("GET", "/adapters/a 1?scope=names")
    with pytest.raises(NotFoundException):
        client.get("adapters/unknown", response_class=AdapterMeta)
    platform.fail_at(len(platform.requests) + 1, status=503)
    with pytest.raises(requests.HTTPError, match="503"):
        client.put("adapters/a 1", {"id": "a 1"})


def test_an_upload_shows_one_task_for_its_file(platform, make_callback, tmp_path):
    platform.add_adapter("a1")
    client = ApiClient(platform.base_url)
    client.post("adapters/a1/revisions", {})
    local = tmp_path / "weights.bin"
    local.write_bytes(b"x" * 1000)
    stats = make_callback()
    client.upload_file("adapters/a1/revisions/r1/files/weights.bin", str(local), progress=stats.progress)
    log = stats.display_log
    (_, (description,), add_kwargs, task), = log.of("add_task")
    assert add_kwargs == {"total": 1000} and "weights.bin" in description
    assert [(args, kwargs) for _, args, kwargs, _ in log.of("update")] == [((task,), {"advance": 1000})]
    assert [args for _, args, _, _ in log.of("remove_task")] == [(task,)]
