import pytest

from support import chat_fixtures


@pytest.fixture(scope="session")
def dataset_module():
    import vornix_sdk.fast.train.dataset as module

    return module


@pytest.fixture
def tokenizer():
    return chat_fixtures.make_tokenizer(128)


@pytest.fixture
def qwen_processor():
    return chat_fixtures.make_qwen_processor(128)


@pytest.fixture
def llava_processor():
    return chat_fixtures.make_llava_processor(128)


class Recorder:
    """A stand-in processor or tokenizer that records its calls and returns a
    fixed encoding (a fresh dict each call)."""

    def __init__(self, encoding=None, model_max_length=64):
        self.model_max_length = model_max_length
        self.calls = []
        self.encoding = encoding or {}

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return dict(self.encoding)


@pytest.fixture
def recorder():
    return Recorder
