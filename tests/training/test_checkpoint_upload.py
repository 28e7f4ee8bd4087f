"""Publishing a checkpoint directory as an adapter revision: the client calls with their paths, bodies and
records, the progress task, which files are listed (and which never are), and the refusal of an empty
directory name."""

import glob
import os
import types

import pytest

from vornix_sdk.dto.adapter import AdapterMeta, AdapterRevision
from vornix_sdk.dto.resource import VornixMetaState, VornixResourceRef, VornixRevisionState

from support.platform_client import RecordingClient


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


def uploads(client):
    """The upload_file calls: (path, local path, progress)."""
    return [(args[0], args[1], kwargs["progress"]) for name, args, kwargs in client.calls if name == "upload_file"]


def test_one_upload_makes_the_calls_with_their_paths_and_records(make_checkpoint, tmp_path):
    adapter = types.SimpleNamespace(id=7, state=None, last_revision=None)
    client = RecordingClient(revision_ids=[31])
    callback = make_checkpoint(client=client, adapter=adapter)
    root = callback.output_dir
    for relative in ("meta.json", "model.bin", "_vornix/metrics/train_metrics.parquet", "a/b/c.txt"):
        write(os.path.join(root, relative))
    os.makedirs(os.path.join(root, "empty"))
    write(os.path.join(root, ".hidden"))
    write(os.path.join(root, "a/.secret/inner.txt"))
    write(os.path.join(root, "a/.dotted.txt"))

    assert callback._upload_to_vornix() is None

    # the files and their order are those of the interpreter's recursive glob on a plain directory
    listed = [path for path in glob.glob(root + "/**", recursive=True) if os.path.isfile(path)]
    assert sorted(os.path.relpath(path, root) for path in listed) == \
        ["_vornix/metrics/train_metrics.parquet", "a/b/c.txt", "meta.json", "model.bin"]
    display = callback.stats_callback.progress
    assert uploads(client) == [
        ("adapters/7/revisions/31/files/" + os.path.relpath(path, root), path, display) for path in listed]

    put_revision, put_adapter = client.calls[-2:]
    revision = client.answers[0]
    assert client.calls[0] == ("post", ("adapters/7/revisions", {}), {"response_class": AdapterRevision})
    assert put_revision == ("put", ("adapters/7/revisions/31", revision), {"response_class": AdapterRevision})
    assert revision.state is VornixRevisionState.READY and revision.fingerprints == {}
    assert revision.dependencies == [VornixResourceRef(id="mo", revision="mr", type="model"),
                                     VornixResourceRef(id="rc", revision="rr", type="recipe")]
    # the adapter is marked in place, pointed at the finished revision, sent, and replaced by the answer
    assert put_adapter == ("put", ("adapters/7", adapter), {"response_class": AdapterMeta})
    assert (adapter.state, adapter.last_revision) == (VornixMetaState.READY, 31)
    assert callback.adapter is client.answers[-1] and callback.adapter is not adapter


def test_the_progress_task_counts_the_files(make_checkpoint):
    client = RecordingClient()
    callback = make_checkpoint(client=client)
    for relative in ("one", "two", "sub/three"):
        write(os.path.join(callback.output_dir, relative))
    log = callback.stats_callback.display_log
    client.calls = log.calls  # one timeline of client and display calls

    callback._upload_to_vornix(final_upload=True)

    events = [(call[0], call[1][0]) if call[0] != "upload_file" else ("upload_file",) for call in log.calls
              if call[0] != "post" and call[0] != "put"]
    (_, _, add_kwargs, task), = log.of("add_task")
    assert add_kwargs == {"total": 3}
    assert events == [("add_task", "[green]Uploading")] + [("upload_file",), ("update", task)] * 3 + \
        [("remove_task", task)]
    assert all(kwargs == {"advance": 1} for _, _, kwargs, _ in log.of("update"))
    assert [call[0] for call in log.calls if call[0] in ("post", "put", "add_task")][:2] == ["post", "add_task"]
    assert callback.stats_callback.progress.tasks_state == {}


def test_a_missing_directory_still_publishes_an_empty_revision(make_checkpoint):
    client = RecordingClient()
    callback = make_checkpoint(client=client)
    callback._upload_to_vornix()
    assert [name for name, *_ in client.calls] == ["post", "put", "put"]
    assert client.answers[0].state is VornixRevisionState.READY and len(client.answers[0].dependencies) == 2
    (_, _, kwargs, task), = callback.stats_callback.display_log.of("add_task")
    assert kwargs == {"total": 0} and callback.stats_callback.display_log.of("remove_task")[0][1] == (task,)


def test_the_adapter_points_at_the_revision_the_update_answered(make_checkpoint):
    client = RecordingClient(revision_ids=["created"], finished_ids=["finished"])
    adapter = AdapterMeta(id="a1")
    callback = make_checkpoint(client=client, adapter=adapter)
    callback._upload_to_vornix()
    assert adapter.last_revision == "finished"
    assert client.calls[-1][1] == ("adapters/a1", adapter)


def test_uploads_chain_the_adapter_record(make_checkpoint):
    client = RecordingClient()
    record = AdapterMeta(id="a1")
    callback = make_checkpoint(client=client, adapter=record)
    callback._upload_to_vornix()
    first_answer = callback.adapter
    first_answer.id = "a2"  # the next upload builds its paths from the record the platform answered
    callback._upload_to_vornix()
    assert (record.state, record.last_revision) == (VornixMetaState.READY, "r1")
    second = client.calls[3:]
    assert second[0][1][0] == "adapters/a2/revisions"
    assert second[-1] == ("put", ("adapters/a2", first_answer), {"response_class": AdapterMeta})
    assert first_answer.last_revision == "r2" and callback.adapter is client.answers[-1]


# ---------------------------------------------------------------------------
# What is never listed
# ---------------------------------------------------------------------------

def layout_brackets(base):
    write(os.path.join(base, "run1", "secret.txt"))
    write(os.path.join(base, "run[1]", "kept.txt"))
    return os.path.join(base, "run[1]")


def layout_star(base):
    write(os.path.join(base, "ckX", "secret.txt"))
    write(os.path.join(base, "ck*", "kept.txt"))
    return os.path.join(base, "ck*")


def layout_links(base):
    root = os.path.join(base, "ckpt")
    write(os.path.join(base, "outside", "secret.txt"))
    write(os.path.join(base, "outside.txt"))
    write(os.path.join(root, "sub", "kept.txt"))
    os.symlink(os.path.join(base, "outside"), os.path.join(root, "outer_dir"))
    os.symlink(os.path.join(base, "outside.txt"), os.path.join(root, "outer_file"))
    os.symlink("sub", os.path.join(root, "inner_dir"))
    os.symlink(os.path.join("sub", "kept.txt"), os.path.join(root, "inner_file"))
    os.symlink("nowhere", os.path.join(root, "broken"))
    os.symlink(root, os.path.join(root, "sub", "loop"))
    return root


def layout_sibling(base):
    # a directory whose name begins with the checkpoint directory's is still outside it
    root = os.path.join(base, "ckpt")
    write(os.path.join(base, "ckpt2", "secret.txt"))
    write(os.path.join(root, "kept.txt"))
    os.symlink(os.path.join(base, "ckpt2", "secret.txt"), os.path.join(root, "sibling_file"))
    return root


def layout_linked_root(base):
    # the directory may itself be reached through a link; what lies inside it is still its own
    write(os.path.join(base, "real", "kept.txt"))
    os.symlink("kept.txt", os.path.join(base, "real", "alias"))
    os.symlink(os.path.join(base, "real"), os.path.join(base, "ckpt"))
    return os.path.join(base, "ckpt")


@pytest.mark.parametrize("layout, expected", [
    (layout_brackets, ["kept.txt"]),
    (layout_star, ["kept.txt"]),
    (layout_links, ["inner_file", "sub/kept.txt"]),
    (layout_sibling, ["kept.txt"]),
    (layout_linked_root, ["alias", "kept.txt"]),
])
def test_only_files_inside_the_directory_are_listed(make_checkpoint, tmp_path, layout, expected):
    client = RecordingClient()
    root = layout(str(tmp_path / "place"))
    callback = make_checkpoint(client=client, output_dir=root)
    callback._upload_to_vornix()
    sent = uploads(client)
    assert sorted(path.rsplit("/files/", 1)[1] for path, _, _ in sent) == expected
    assert all(local == os.path.join(root, path.rsplit("/files/", 1)[1]) for path, local, _ in sent)


def test_a_path_leaving_the_directory_is_refused_before_anything_is_sent(make_checkpoint, monkeypatch):
    client = RecordingClient()
    callback = make_checkpoint(client=client)
    write(os.path.join(callback.output_dir, "meta.json"))
    monkeypatch.setattr(os.path, "relpath", lambda path, start: "../elsewhere/meta.json")
    with pytest.raises(ValueError, match="outside output_dir"):
        callback._upload_to_vornix()
    assert client.calls == []


@pytest.mark.parametrize("swap", ["file", "directory"])
def test_a_file_turned_into_a_link_after_the_listing_is_not_sent(make_checkpoint, tmp_path, swap):
    outside = tmp_path / "outside"
    write(str(outside / "secret.txt"), b"secret")
    client = RecordingClient()
    callback = make_checkpoint(client=client)
    root = callback.output_dir
    write(os.path.join(root, "a.txt"))
    write(os.path.join(root, "sub", "secret.txt"))
    sent = []
    create_revision = client.post

    def post(*args, **kwargs):  # the directory changes once it has been listed
        if swap == "file":
            os.remove(os.path.join(root, "sub", "secret.txt"))
            os.symlink(outside / "secret.txt", os.path.join(root, "sub", "secret.txt"))
        else:
            os.rename(os.path.join(root, "sub"), os.path.join(root, "old"))
            os.symlink(outside, os.path.join(root, "sub"))
        return create_revision(*args, **kwargs)

    def upload_file(path, local_path, progress=None):
        with open(local_path, "rb") as file:
            sent.append(file.read())

    client.post, client.upload_file = post, upload_file
    with pytest.raises(ValueError, match="refusing to publish a file outside output_dir: .*secret.txt$"):
        callback._upload_to_vornix()
    assert b"secret" not in sent


@pytest.mark.parametrize("earlier", [False, True])
def test_an_emptied_directory_name_is_refused(make_checkpoint, earlier):
    client = RecordingClient()
    callback = make_checkpoint(client=client, earlier=earlier)
    callback.output_dir = ""
    for call in (lambda: callback._upload_to_vornix(), lambda: callback.save_and_upload(None)):
        with pytest.raises(ValueError, match="^output_dir must not be empty$"):
            call()
    assert client.calls == [] and callback.stats_callback.model.saved_to == []
