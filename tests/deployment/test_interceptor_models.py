"""init_models: reference embeddings, model-name maps, prefixes and embedding
models read from the recipe directories."""

import os

import numpy as np
import pytest
from support.progress import ProgressRecord
from support.shift_detection import exception_lines, reference_arrays, wait_until_done, write_recipe


class LoadRecord:
    """Stands in for SentenceTransformer: records each load; names in
    `failing` raise."""

    def __init__(self, failing=()):
        self.loads, self.failing = [], set(failing)

    def __call__(self, name, **options):
        self.loads.append((name, options))
        if name in self.failing:
            raise OSError(f"cannot load {name}")
        return ("model", name, len(self.loads))


@pytest.fixture
def loads(interceptor, monkeypatch):
    record = LoadRecord()
    monkeypatch.setattr(interceptor, "SentenceTransformer", record)
    return record


@pytest.fixture
def progress(interceptor, monkeypatch):
    record = ProgressRecord()
    monkeypatch.setattr(interceptor, "Progress", record.progress_class())
    return record


EMBEDDINGS = {"text_model_name": "text-enc", "image_model_name": "image-enc", "text_prefix": "passage: "}


def test_two_served_models_are_configured_with_each_model_loaded_once(handler, loads, progress, lines, tmp_path):
    train, test = reference_arrays()
    first = write_recipe(tmp_path / "a", embeddings=EMBEDDINGS, train=train, test=test)
    text_only_train, text_only_test = reference_arrays(modalities=("text",), seed=1)
    second = write_recipe(tmp_path / "b", embeddings={"text_model_name": "text-enc", "image_model_name": "clip"},
                          train=text_only_train, test=text_only_test)
    handler.live_embeddings["old"] = {"text": {"live": [[1.0]]}, "image": {"live": []}}
    live = handler.live_embeddings
    handler.embedding_indices["old"] = {"text": 1, "image": 0}

    handler.init_models({"served-a": first, "served-b": second})

    assert loads.loads == [("text-enc", {"backend": "onnx"}), ("image-enc", {"backend": "onnx"})]
    assert handler.embedding_models == {"text-enc": ("model", "text-enc", 1), "image-enc": ("model", "image-enc", 2)}
    assert handler.vllm_to_embedding_model_map == {"served-a": {"text": "text-enc", "image": "image-enc"},
                                                   "served-b": {"text": "text-enc", "image": "clip"}}
    assert handler.text_prefixes == {"served-a": "passage: ", "served-b": "query: "}
    reference = handler.train_test_embeddings
    assert list(reference) == ["served-a", "served-b"]
    assert list(reference["served-a"]) == ["text", "image"] and list(reference["served-b"]) == ["text"]
    for modality in ("text", "image"):
        entry = reference["served-a"][modality]
        assert list(entry) == ["train", "train_roles", "test"]
        np.testing.assert_array_equal(entry["train"], train[f"{modality}_embeddings"])
        np.testing.assert_array_equal(entry["train_roles"], train[f"{modality}_roles"])
        np.testing.assert_array_equal(entry["test"], test[f"{modality}_embeddings"])
        assert type(entry["train"]) is np.ndarray
    assert handler.embedding_indices == {} and handler.live_embeddings is live and "old" in live
    assert lines.take() == []
    assert progress.events == ["started", "stopped"]
    assert progress.task.description == "[green]Configuring shift detection..."
    assert progress.task.total == 2 and progress.task.completed == 2

    handler.init_models({"served-a": first})
    assert [name for name, _ in loads.loads] == ["text-enc", "image-enc", "text-enc", "image-enc"]
    assert list(handler.train_test_embeddings) == ["served-a"]


# (configuration, archives, failing model loads) → (printed lines, map entry,
# prefix, reference entry keys, models loaded, progress advanced)
TEXT_AND_IMAGE = reference_arrays()
STEP_CASES = {
    "no image model name skips the model": (
        {"embeddings": {"text_model_name": "t"}}, reference_arrays(modalities=("text",)), (),
        ["[red]Error loading config for m:[/red] 'image_model_name'"], None, None, None, [], 0),
    "invalid json": (
        "{not json", TEXT_AND_IMAGE, (),
        ["[red]Error loading config for m:[/red] Expecting property name enclosed in double quotes: line 1 column 2 "
         "(char 1)"], None, None, None, [], 0),
    "missing test archive": (
        {"embeddings": EMBEDDINGS}, (TEXT_AND_IMAGE[0], None), (),
        ["[red]Error loading embeddings for m:[/red] [Errno 2] No such file or directory: '{test}'"],
        {"text": "text-enc", "image": "image-enc"}, "passage: ", None, [], 0),
    "neither modality": (
        {"embeddings": {"text_model_name": "t", "image_model_name": "i"}}, ({"other": np.zeros(2)}, {}), (),
        [], {"text": "t", "image": "i"}, "query: ", [], [], 1),
    "no text roles: the text model is not loaded": (
        {"embeddings": EMBEDDINGS},
        ({k: v for k, v in TEXT_AND_IMAGE[0].items() if k != "text_roles"}, TEXT_AND_IMAGE[1]), (),
        ["[red]Error processing text embeddings for m:[/red] 'text_roles is not a file in the archive'"],
        {"text": "text-enc", "image": "image-enc"}, "passage: ", ["image"], ["image-enc"], 1),
    "no image roles: the image model stays loaded": (
        {"embeddings": EMBEDDINGS},
        ({k: v for k, v in TEXT_AND_IMAGE[0].items() if k != "image_roles"}, TEXT_AND_IMAGE[1]), (),
        ["[red]Error processing image embeddings for m:[/red] 'image_roles is not a file in the archive'"],
        {"text": "text-enc", "image": "image-enc"}, "passage: ", ["text"], ["text-enc", "image-enc"], 1),
    "a model that fails to load": (
        {"embeddings": {"text_model_name": "same", "image_model_name": "same"}}, TEXT_AND_IMAGE, ("same",),
        ["[red]Error processing text embeddings for m:[/red] cannot load same",
         "[red]Error processing image embeddings for m:[/red] cannot load same"],
        {"text": "same", "image": "same"}, "query: ", [], [], 1),
    "one model for both modalities": (
        {"embeddings": {"text_model_name": "same", "image_model_name": "same"}}, TEXT_AND_IMAGE, (),
        [], {"text": "same", "image": "same"}, "query: ", ["text", "image"], ["same"], 1),
}


@pytest.mark.parametrize("config, archives, failing, printed, model_map, prefix, reference, loaded, advanced",
                         STEP_CASES.values(), ids=STEP_CASES.keys())
def test_guarded_steps(handler, interceptor, monkeypatch, lines, progress, tmp_path, capsys,
                       config, archives, failing, printed, model_map, prefix, reference, loaded, advanced):
    loads = LoadRecord(failing)
    monkeypatch.setattr(interceptor, "SentenceTransformer", loads)
    recipe = write_recipe(tmp_path, train=archives[0], test=archives[1],
                          config_text=config if isinstance(config, str) else None,
                          embeddings=None if isinstance(config, str) else config["embeddings"])
    test_archive = os.path.join(recipe, "data", "distribution", "test", "embeddings.npz")

    handler.init_models({"m": recipe})

    assert lines.take() == [line.format(test=test_archive) for line in printed]
    assert len(exception_lines(capsys.readouterr().err)) == len(printed)
    assert handler.vllm_to_embedding_model_map.get("m") == model_map
    assert handler.text_prefixes.get("m") == prefix
    entry = handler.train_test_embeddings.get("m")
    assert (None if entry is None else list(entry)) == reference
    assert list(handler.embedding_models) == loaded
    assert progress.task.completed == advanced and progress.task.total == 1


def test_an_abandoned_call_replaces_nothing(handler, loads, progress, lines, tmp_path, capsys):
    train, test = reference_arrays()
    good = write_recipe(tmp_path, embeddings=EMBEDDINGS, train=train, test=test)
    before = {name: getattr(handler, name) for name in
              ("embedding_models", "train_test_embeddings", "vllm_to_embedding_model_map", "embedding_indices")}

    handler.init_models({"first": good, "second": None})

    printed = lines.take()
    assert len(printed) == 1 and printed[0].startswith("[red]Error initializing models:[/red] ")
    assert "NoneType" in printed[0] and len(exception_lines(capsys.readouterr().err)) == 1
    assert all(getattr(handler, name) is value for name, value in before.items())
    assert not hasattr(handler, "text_prefixes")
    assert [name for name, _ in loads.loads] == ["text-enc", "image-enc"]
    assert progress.events == ["started", "stopped"]

    handler.init_models(42)  # no keys
    assert lines.take() == ["[red]Error initializing models:[/red] 'int' object has no attribute 'keys'"]


def test_an_empty_mapping_publishes_empty_stores_and_takes_the_lock_for_the_reset(handler, loads, progress, lines):
    class Lock:
        def __init__(self):
            self.during = []

        def __enter__(self):
            self.during.append(dict(vars(handler)))

        def __exit__(self, *error):
            pass

    lock = handler.embedding_lock = Lock()
    handler.embedding_indices = {"m": {"text": 3, "image": 0}}
    handler.init_models(recipe_paths={})
    assert progress.task.total == 0
    (inside,) = lock.during
    assert inside["text_prefixes"] == {} and inside["embedding_indices"] == {"m": {"text": 3, "image": 0}}
    assert handler.embedding_indices == {} and handler.vllm_to_embedding_model_map == {}


def test_interrupts_stop_the_display_and_pass(handler, interceptor, monkeypatch, progress, lines, tmp_path):
    def interrupted(name, **options):
        raise KeyboardInterrupt

    monkeypatch.setattr(interceptor, "SentenceTransformer", interrupted)
    train, test = reference_arrays()
    with pytest.raises(KeyboardInterrupt):
        handler.init_models({"m": write_recipe(tmp_path, embeddings=EMBEDDINGS, train=train, test=test)})
    assert progress.events == ["started", "stopped"] and lines.take() == []
    assert not hasattr(handler, "text_prefixes")


@pytest.fixture(scope="session")
def onnx_recipe(tmp_path_factory):
    from support.sentence_encoder import HIDDEN_SIZE, make_sentence_encoder

    root = tmp_path_factory.mktemp("onnx")
    encoder = make_sentence_encoder(root / "encoder")
    train, test = reference_arrays(dim=HIDDEN_SIZE, modalities=("text",))
    recipe = write_recipe(root / "recipe", train=train, test=test,
                          embeddings={"text_model_name": encoder, "image_model_name": "no-image-model"})
    return recipe, encoder


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::torch.jit.TracerWarning")
def test_a_real_onnx_encoder_is_loaded_and_embeds_live_text(handler, lines, onnx_recipe):
    from sentence_transformers import SentenceTransformer
    from support.sentence_encoder import HIDDEN_SIZE
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    recipe, encoder = onnx_recipe
    handler.init_models({"served": recipe})
    model = handler.embedding_models[encoder]
    assert type(model) is SentenceTransformer and model.backend == "onnx"
    assert list(handler.embedding_models) == [encoder]

    request = ChatCompletionRequest.model_validate(
        {"model": "served", "messages": [{"role": "user", "content": "will it rain tomorrow ?"}]})
    handler.handle_chat_completion_request(request)
    wait_until_done(handler)
    (vector,) = handler.live_embeddings["served"]["text"]["live"]
    assert len(vector) == HIDDEN_SIZE and all(type(v) is float for v in vector)
    expected = model.encode("query: will it rain tomorrow ?")
    np.testing.assert_allclose(vector, expected, rtol=1e-6)
    assert lines.take() == ["[green]Model: served | Text: 1 embeddings | Image: 0 embeddings[/green]"]
