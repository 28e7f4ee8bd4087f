"""Reference embeddings of chat datasets on real encoders, offline."""

import inspect
import logging
import types

import datasets
import numpy as np
import pytest
from PIL import Image
from sentence_transformers import SentenceTransformer

import vornix_sdk.fast.ood.embeddings as emb
from vornix_sdk.dto.model import ChatMessage, ModelChatInput, Role, Role2Int

SYSTEM, USER, ASSISTANT = Role2Int.SYSTEM.value, Role2Int.USER.value, Role2Int.ASSISTANT.value


def recording(encode):
    """SentenceTransformer with `encode` wrapped (named as the library expects its folders' class)."""

    class Recording(SentenceTransformer):
        def encode(self, items, **options):
            encode(items, options)
            return super().encode(items, **options)

    Recording.__name__ = "SentenceTransformer"
    return Recording


def image(color):
    return Image.new("RGB", (40, 40), color)


def record(*messages, images=None):
    return ModelChatInput(messages=[ChatMessage(role=Role(r), content=c) for r, c in messages], images=images)


class Spy:
    """Records the preprocessor's calls and every encoder call's items."""

    def __init__(self, monkeypatch, records):
        self.rows, self.encoded = [], []
        self.records = records
        monkeypatch.setattr(emb, "SentenceTransformer",
                            recording(lambda items, options: self.encoded.append((len(items), options))))

    def __call__(self, row):
        self.rows.append(row)
        return self.records[row]

    @property
    def batch_sizes(self):
        return [n for n, _ in self.encoded]


@pytest.fixture
def quiet_progress(monkeypatch):
    """Rich's real display, drawn into a buffer."""
    import io

    import rich

    console = rich.console.Console(file=io.StringIO(), width=100)
    monkeypatch.setattr(rich, "_console", console)
    return console


def test_vectors_equal_the_encoders_own_output(encoder_folders, quiet_progress):
    red, green, blue = image((200, 0, 0)), image((0, 200, 0)), image((0, 0, 200))
    records = [
        record(("system", "Answer briefly."), ("user", "Is the sky blue?"), ("assistant", "Yes."), images=[red]),
        record(("user", "What is in the picture?"), ("assistant", "A green square."), images=[green, blue]),
        record(("user", "Thanks!"), images=[]),
    ]
    split = datasets.Dataset.from_dict({"n": [0, 1, 2]})
    text, images, text_roles, image_roles = emb.compute_embeddings(
        split, lambda row: records[row["n"]], text_model_name=encoder_folders["minilm"],
        image_model_name=encoder_folders["clip"], memory_batch_size=4, compute_batch_size=2)

    texts = ["query: " + m.content for r in records for m in r.messages]
    expected_text = SentenceTransformer(encoder_folders["minilm"]).encode(texts, show_progress_bar=False)
    expected_images = SentenceTransformer(encoder_folders["clip"]).encode([red, green, blue], show_progress_bar=False)
    assert text.shape == (6, 384) and text.dtype == np.float32
    np.testing.assert_allclose(text, expected_text, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(images, expected_images, rtol=1e-4, atol=1e-5)
    assert type(text_roles) is list and text_roles == [SYSTEM, USER, ASSISTANT, USER, ASSISTANT, USER]
    assert type(image_roles) is list and image_roles == [USER] * 3


def simple(*messages, **extra):
    """A record that is not the kit's: messages with role.value and content, perhaps images."""
    made = [types.SimpleNamespace(role=types.SimpleNamespace(value=r), content=c) for r, c in messages]
    return types.SimpleNamespace(messages=made, **extra)


def eight_texts(n):
    return simple(*[("user", f"text {n} {i}") for i in range(8)])


# name: (records, options, expected text rows, image rows, preprocessor calls, encoder batch sizes)
FLUSH_CASES = {
    # 8 texts fire the trigger: 2+2+2 encoded, cut to 5, the last two dropped; every later
    # trigger encodes one slice and cuts it away; every row is still read
    "worked-example": ([eight_texts(0), eight_texts(1), eight_texts(2)],
                       dict(max_samples=5, compute_batch_size=2, memory_batch_size=8), 5, 0, 3, [2, 2, 2, 2, 2]),
    # the second slice ends exactly at the cap: no third slice is encoded
    "slice-ends-at-cap": ([eight_texts(0)], dict(max_samples=4, compute_batch_size=2, memory_batch_size=8), 4, 0, 1,
                          [2, 2]),
    "max-samples-zero": ([eight_texts(0), eight_texts(1)], dict(max_samples=0), 0, 0, 1, []),
    "empty-dataset": ([], {}, 0, 0, 0, []),
    "final-flush": ([simple(("user", "a"), ("user", "b"), ("user", "c"))], dict(compute_batch_size=2), 3, 0, 1, [2, 1]),
    "memory-batch-one": ([simple(("user", "a")), simple(("user", "b"), images=[image((1, 2, 3))])],
                         dict(memory_batch_size=1), 2, 1, 2, [1, 1, 1]),
    "negative-compute-batch": ([eight_texts(0), simple(("user", "x"))], dict(compute_batch_size=-1, memory_batch_size=4,
                               max_samples=3), 0, 0, 2, []),
    "both-caps-in-first-row": ([simple(("user", "a"), ("user", "b"), images=[image((5, 5, 5)), image((6, 6, 6))]),
                                simple(("user", "never read"))], dict(max_samples=2, memory_batch_size=4), 2, 2, 1, [2, 2]),
    "text-cap-reads-on": ([simple(("user", "a"), ("user", "b")), simple(("user", "c")), simple(("user", "d"))],
                          dict(max_samples=2, memory_batch_size=2), 2, 0, 3, [2, 2]),
    "no-images-attribute-and-none-content": ([simple(("user", None)), types.SimpleNamespace(messages=[])],
                                              {}, 1, 0, 2, [1]),
}


@pytest.mark.parametrize("name", list(FLUSH_CASES))
def test_flush_trigger_and_cap(name, encoder_folders, monkeypatch, quiet_progress):
    records, options, text_rows, image_rows, calls, batches = FLUSH_CASES[name]
    spy = Spy(monkeypatch, records)
    text, images, text_roles, image_roles = emb.compute_embeddings(
        list(range(len(records))), spy, encoder_folders["bert"], encoder_folders["clip"], **options)
    assert len(spy.rows) == calls
    assert spy.batch_sizes == batches
    assert all(o == {"show_progress_bar": False} for _, o in spy.encoded)
    if text_rows:
        assert text.shape[0] == len(text_roles) == text_rows
    else:
        assert text is None and text_roles is None
    if image_rows:
        assert images.shape[0] == len(image_roles) == image_rows
    else:
        assert images is None and image_roles is None


def test_kept_vectors_are_the_first_encoded_and_never_change(encoder_folders, monkeypatch, quiet_progress):
    records = [eight_texts(0), eight_texts(1), eight_texts(2)]
    spy = Spy(monkeypatch, records)
    text, *_ = emb.compute_embeddings([0, 1, 2], spy, encoder_folders["bert"], encoder_folders["clip"],
                                      max_samples=5, compute_batch_size=2, memory_batch_size=8)
    first = SentenceTransformer(encoder_folders["bert"]).encode([f"query: text 0 {i}" for i in range(5)])
    np.testing.assert_allclose(text, first, rtol=1e-5, atol=1e-6)


def test_roles_prefix_and_content_text(encoder_folders, monkeypatch, quiet_progress):
    records = [simple(("system", "s"), ("User", "u"), ("tool", "t"), ("assistant", 3), ("user", None))]
    seen = []
    monkeypatch.setattr(emb, "SentenceTransformer", recording(lambda items, options: seen.extend(items)))
    text, _, roles, _ = emb.compute_embeddings([0], lambda row: records[row], encoder_folders["bert"],
                                               encoder_folders["clip"], text_prefix="")
    assert seen == ["s", "u", "t", "3", "None"]
    assert roles == [SYSTEM, USER, USER, ASSISTANT, USER]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"max_samples": True}, "Argument 'max_samples' has incorrect type (expected int, got bool)"),
        ({"memory_batch_size": np.int64(3)}, "Argument 'memory_batch_size' has incorrect type (expected int, got numpy.int64)"),
        ({"compute_batch_size": 2.0}, "Argument 'compute_batch_size' has incorrect type (expected int, got float)"),
        ({"text_prefix": None}, "Argument 'text_prefix' has incorrect type (expected str, got NoneType)"),
        ({"text_model_name": b"x"}, "Argument 'text_model_name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_exact_types_refused_before_any_load(options, expected, monkeypatch):
    loads = []
    monkeypatch.setattr(emb, "SentenceTransformer", lambda *a, **k: loads.append(a))
    with pytest.raises(TypeError) as raised:
        emb.compute_embeddings([], lambda row: row, **options)
    assert str(raised.value) == expected and loads == []
    with pytest.raises(TypeError, match="'model_name_or_path' has incorrect type"):
        emb.load_sentence_transformer(None)


class Unsized:
    def __iter__(self):
        return iter([])


def test_failures_pass_unchanged_and_stop_the_display(encoder_folders, monkeypatch, tmp_path):
    stopped = []
    real = emb.Progress

    class Watched(real):
        def stop(self):
            stopped.append(True)
            super().stop()

    monkeypatch.setattr(emb, "Progress", Watched)
    rows = []
    with pytest.raises(OSError):
        emb.compute_embeddings(rows, rows.append, encoder_folders["bert"], str(tmp_path / "missing"))
    assert stopped == []  # the image encoder fails before the display opens or a row is read

    with pytest.raises(TypeError, match="has no len"):
        emb.compute_embeddings(Unsized(), rows.append, encoder_folders["bert"], encoder_folders["clip"])
    assert stopped == [True]

    def failing(row):
        raise LookupError("bad row %r" % row)

    with pytest.raises(LookupError, match="bad row 0"):
        emb.compute_embeddings([0], failing, encoder_folders["bert"], encoder_folders["clip"])
    records = [simple(("user", "a"), ("user", "b"))]
    with pytest.raises(ValueError, match="range\\(\\) arg 3 must not be zero"):
        emb.compute_embeddings([0], lambda row: records[row], encoder_folders["bert"], encoder_folders["clip"],
                               compute_batch_size=0)
    assert stopped == [True, True, True]


def test_display_task(encoder_folders, monkeypatch):
    made = []
    real = emb.Progress

    class Recorded(real):
        def __init__(self, *columns, **options):
            made.append((columns, options))
            super().__init__(*columns, disable=True, **options)

    monkeypatch.setattr(emb, "Progress", Recorded)
    records = [simple(("user", "a")), simple(("user", "b"))]
    emb.compute_embeddings([0, 1], lambda row: records[row], encoder_folders["bert"], encoder_folders["clip"])
    (columns, options), = made
    assert options == {}
    assert isinstance(columns[0], emb.SpinnerColumn) and isinstance(columns[-1], emb.TimeElapsedColumn)
    assert len(columns) == 2 + len(real.get_default_columns())


def test_bindings():
    assert list(emb.Role_2_Int.items()) == [("system", SYSTEM), ("user", USER), ("assistant", ASSISTANT)]
    assert emb.compute_embeddings.__defaults__ == (
        "intfloat/multilingual-e5-small", "sentence-transformers/clip-ViT-B-32", "query: ", 2000, 32, 2)
    assert inspect.signature(emb.compute_embeddings).return_annotation == (
        "tuple[np.ndarray | None, np.ndarray | None, list | None, list | None]")
    assert str(inspect.signature(emb.load_sentence_transformer)) == "(model_name_or_path)"
    assert emb.sentence_transformers_logger is logging.getLogger("sentence_transformers.SentenceTransformer")
    for name in ("sentence_transformers.SentenceTransformer", "sentence_transformers", "transformers"):
        assert logging.getLogger(name).level == logging.ERROR
