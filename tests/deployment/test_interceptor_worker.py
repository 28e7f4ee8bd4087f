"""The live embedding worker: what it embeds, what it reports, and that it
goes on."""

import io

import numpy as np
import pytest
from PIL import Image
from support.shift_detection import RecordingEncoder, exception_lines, png_data_url, wait_until_done

PNG = png_data_url()
# A comma inside the payload: the split stops at the first one, and the
# decoder passes over the second.
PNG_TWO_COMMAS = PNG[:30] + "," + PNG[30:]


@pytest.fixture
def served(handler, lines):
    """A configured handler whose ring inserts are recorded."""
    handler.text_prefixes = {"m": "q: "}
    handler.vllm_to_embedding_model_map = {"m": {"text": "txt", "image": "img"}}
    handler.text_encoder, handler.image_encoder = RecordingEncoder(), RecordingEncoder(size=2)
    handler.embedding_models = {"txt": handler.text_encoder, "img": handler.image_encoder}
    handler.added = []
    handler.add_embedding = lambda *args: handler.added.append((args[0], args[1], args[2].tolist()))
    return handler


def run(handler, *messages):
    for message in messages:
        handler.add_live_message(message)
    handler.start_live_embedding_worker()
    wait_until_done(handler)


def text_part(text):
    return {"type": "text", "text": text}


def image_part(url):
    return {"type": "image_url", "image_url": {"url": url}}


NOT_FOUND = "[red]Text embedding model txt not found in self.embedding_models[/red]"
# content → (texts encoded, number of images encoded, lines printed, exception lines on standard error)
CONTENT_CASES = {
    "text": ("hello", ["q: hello"], 0, [], 0),
    "empty text": ("", ["q: "], 0, [], 0),
    "parts": ([text_part("a"), image_part(PNG), {"type": "text"}, text_part(None), {"type": "video"}],
              ["q: a", "q: ", "q: None"], 1, [], 0),
    "a data url with two commas": ([image_part(PNG_TWO_COMMAS)], [], 1, [], 0),
    "network and file urls are passed over": (
        [text_part("a"), image_part("https://example.com/cat.png"), image_part("file:///cat.png"), {"type": "image_url"},
         text_part("b")], ["q: a", "q: b"], 0, [], 0),
    "a plain text part ends the message": (
        [text_part("a"), "plain", text_part("c")], ["q: a"], 0,
        ["[red]Error processing live message:[/red] 'str' object has no attribute 'get'"], 1),
    "an image url that is not a mapping": (
        [image_part(PNG) | {"image_url": "data:image/png;base64,AAAA"}, text_part("a")], [], 0,
        ["[red]Error processing live message:[/red] 'str' object has no attribute 'get'"], 1),
    "a url that is not a text": (
        [image_part(None)], [], 0,
        ["[red]Error processing live message:[/red] 'NoneType' object has no attribute 'startswith'"], 1),
    "a data url without a comma": (
        [image_part("data:image/png;base64"), text_part("after")], ["q: after"], 0,
        ["[red]Error processing image:[/red] need more than 1 value to unpack"], 1),
    "a payload that is not base64": (
        [image_part("data:image/png;base64,abc")], [], 0,
        ["[red]Error processing image:[/red] Incorrect padding"], 1),
    "bytes that are not an image": (
        [image_part("data:image/png;base64,aGVsbG8="), text_part("after")], ["q: after"], 0,
        ["[red]Error processing image:[/red] cannot identify image file <_io.BytesIO object at {address}>"], 1),
    "none": (None, [], 0, [], 0),
    "a number": (5, [], 0, [], 0),
    "a tuple": (("hello",), [], 0, [], 0),
    "a mapping": ({"type": "text", "text": "x"}, [], 0, [], 0),
}


@pytest.mark.parametrize("content, texts, images, printed, errors", CONTENT_CASES.values(), ids=CONTENT_CASES.keys())
def test_message_contents(served, lines, capsys, content, texts, images, printed, errors):
    run(served, {"role": "assistant", "content": content, "model": "m"}, {"role": "user", "content": "next", "model": "m"})
    assert served.text_encoder.inputs == texts + ["q: next"]
    assert len(served.image_encoder.inputs) == images
    for image in served.image_encoder.inputs:
        assert isinstance(image, Image.Image) and image.size == (4, 3)
    assert sorted((name, modality) for name, modality, _ in served.added) == sorted(
        [("m", "text")] * (len(texts) + 1) + [("m", "image")] * images)
    shown = lines.take()
    if "{address}" in "".join(printed):
        address = shown[0].rsplit(" at ", 1)[1][:-1]
        printed = [line.format(address=address) for line in printed]
    assert shown == printed
    assert len(exception_lines(capsys.readouterr().err)) == errors


def test_the_image_part_keeps_the_walk_order(served, lines):
    run(served, {"content": [image_part(PNG), text_part("a"), image_part(PNG)], "model": "m"})
    assert [modality for _, modality, _ in served.added] == ["image", "text", "image"]
    assert served.added[0][2] == [1.0, 1.0] and served.added[2][2] == [2.0, 2.0]


# map and loaded models → (texts encoded, images encoded, lines), for a text
# message and a message of an image part and a text part
SKIP = "[yellow]Shift detection skipped for model {}[/yellow]"
MODEL_CASES = {
    "a served model the map does not name": (
        {"other": {"text": "txt", "image": "img"}}, "m", ["txt", "img"], [], 0, [SKIP.format("m")] * 2),
    "a message without a model": (
        {"m": {"text": "txt", "image": "img"}}, None, ["txt", "img"], [], 0, [SKIP.format("None")] * 2),
    "no text model: the images are skipped too": (
        {"m": {"text": None, "image": "img"}}, "m", ["txt", "img"], [], 0, [SKIP.format("m")] * 2),
    "an empty map: nothing at all": ({}, "m", ["txt", "img"], [], 0, []),
    "an empty text model name": ({"m": {"text": "", "image": "img"}}, "m", ["txt", "img"], [], 1, []),
    "no image model: the first entry's": (
        {"first": {"text": "txt", "image": "img"}, "m": {"text": "txt", "image": None}}, "m", ["txt", "img"],
        ["q: hello", "q: a"], 1, []),
    "no image model: the first entry that has one": (
        {"first": {"text": "txt"}, "second": {"text": "txt", "image": "img"}, "m": {"text": "txt", "image": None}},
        "m", ["txt", "img"], ["q: hello", "q: a"], 1, []),
    "no image model: the first entry's none ends the search": (
        {"first": {"text": "txt", "image": None}, "second": {"text": "txt", "image": "img"},
         "m": {"text": "txt", "image": None}}, "m", ["txt", "img"], ["q: hello", "q: a"], 0, []),
    "no image model anywhere": (
        {"first": {"text": "txt", "image": None}, "m": {"text": "txt", "image": None}}, "m", ["txt", "img"],
        ["q: hello", "q: a"], 0, []),
    "a text model that is not loaded": (
        {"m": {"text": "txt", "image": "img"}}, "m", ["img"], [], 1,
        [NOT_FOUND, "[red]Available models: dict_keys(['img'])[/red]", NOT_FOUND]),
    "an image model that is not loaded": (
        {"m": {"text": "txt", "image": "img"}}, "m", ["txt"], ["q: hello", "q: a"], 0,
        ["[red]Image embedding model img not found in self.embedding_models[/red]"]),
}


@pytest.mark.parametrize("model_map, model, loaded, texts, images, printed", MODEL_CASES.values(),
                         ids=MODEL_CASES.keys())
def test_embedding_models_per_served_model(served, lines, capsys, model_map, model, loaded, texts, images, printed):
    served.vllm_to_embedding_model_map = model_map
    served.embedding_models = {name: served.embedding_models[name] for name in loaded}
    text_message = {"role": "user", "content": "hello", "model": model}
    parts_message = {"role": "user", "content": [image_part(PNG), text_part("a")], "model": model}
    if model is None:
        del text_message["model"], parts_message["model"]
    run(served, text_message, parts_message)
    assert served.text_encoder.inputs == texts and len(served.image_encoder.inputs) == images
    assert [modality for _, modality, _ in served.added] == (["text"] if texts else []) + ["image"] * images + (
        ["text"] if texts else [])
    assert lines.take() == printed
    assert exception_lines(capsys.readouterr().err) == []


def test_failing_encoders_and_inserts_are_reported_and_the_worker_goes_on(served, lines, capsys):
    served.text_encoder.error = RuntimeError("text [/red] failed")
    served.image_encoder.error = ValueError("bad [type=image]")
    run(served, {"content": "a", "model": "m"}, {"content": [text_part("b"), image_part(PNG), text_part("c")], "model": "m"})
    assert lines.take() == [
        r"[red]Error computing text embedding:[/red] text \[/red] failed",
        r"[red]Error computing text embedding in list:[/red] text \[/red] failed",
        r"[red]Error computing image embedding:[/red] bad \[type=image]",
        r"[red]Error computing text embedding in list:[/red] text \[/red] failed",
    ]
    assert served.text_encoder.inputs == ["q: a", "q: b", "q: c"]
    assert len(exception_lines(capsys.readouterr().err)) == 4

    def refusing(*args):
        raise KeyError("image")

    served.text_encoder.error = None
    served.add_embedding = refusing
    run(served, {"content": "a", "model": "m"}, {"content": "b", "model": "m"})
    assert lines.take() == ["[red]Error computing text embedding:[/red] 'image'"] * 2
    assert served.embedding_thread.is_alive()


def test_messages_before_init_models_are_reported_and_acknowledged(handler, lines, capsys):
    run(handler, {"content": "a", "model": "m"}, {"content": "b", "model": "m"})
    assert lines.take() == ["[red]Error processing live message:[/red] 'ShiftDetectionRequestHandler' object has no "
                            "attribute 'text_prefixes'"] * 2
    assert len(exception_lines(capsys.readouterr().err)) == 2
    assert handler.live_embeddings == {}
    assert handler.embedding_thread.is_alive()


def test_names_and_error_texts_show_as_written_through_rich(interceptor, served, monkeypatch):
    from rich.console import Console

    out = io.StringIO()
    console = Console(file=out, width=400, color_system=None)
    monkeypatch.setattr(interceptor, "print", console.print)
    served.vllm_to_embedding_model_map = {"[/red]": {"text": "txt", "image": None}}
    served.text_encoder.error = RuntimeError("[bold]broken[/bold] [/red]")
    run(served, {"content": "a", "model": "m[bold]"}, {"content": "b", "model": "[/red]"})
    assert out.getvalue().splitlines() == [
        "Shift detection skipped for model m[bold]",
        "Error computing text embedding: [bold]broken[/bold] [/red]",
    ]
    assert served.embedding_thread.is_alive()
    del served.add_embedding
    served.text_encoder.error = None
    run(served, {"content": "b", "model": "[/red]"})
    assert out.getvalue().splitlines()[-1] == "Model: [/red] | Text: 1 embeddings | Image: 0 embeddings"


def test_an_interrupt_inside_encode_ends_the_worker_after_the_acknowledgement(served, lines, monkeypatch):
    import threading

    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args.exc_type))
    served.text_encoder.error = KeyboardInterrupt()
    served.add_live_message({"content": "a", "model": "m"})
    served.start_live_embedding_worker()
    first = served.embedding_thread
    first.join(10)
    assert not first.is_alive() and served.live_messages_queue.unfinished_tasks == 0
    assert ended == [KeyboardInterrupt] and lines.take() == []
    served.text_encoder.error = None
    served.handle_chat_completion_request(type("Request", (), {"model": "m", "messages": [{"content": "b"}]})())
    wait_until_done(served)
    assert served.embedding_thread is not first and served.text_encoder.inputs == ["q: a", "q: b"]


def test_a_served_model_without_a_prefix_gets_the_default(served):
    served.text_prefixes = {"other": "q: "}
    run(served, {"content": "hello", "model": "m"}, {"content": [text_part("a")], "model": "m"})
    assert served.text_encoder.inputs == ["query: hello", "query: a"]


def test_the_worker_waits_for_a_message_in_the_queue(served):
    import queue

    takes = []

    class Recording(queue.Queue):
        def get(self, *args, **keywords):
            takes.append((args, keywords))
            return super().get(*args, **keywords)

    served.live_messages_queue = Recording(maxsize=16)
    served.start_live_embedding_worker()
    run(served, {"content": "hello", "model": "m"})
    assert served.text_encoder.inputs == ["q: hello"]
    assert takes and set(map(repr, takes)) == {"((), {'timeout': 1})"}
