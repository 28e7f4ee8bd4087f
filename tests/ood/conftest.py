import os

import pytest

from support import encoders

# Every encoder here is a local folder; a name that is not one fails at once.
os.environ["HF_HUB_OFFLINE"] = "1"


@pytest.fixture(scope="session")
def encoder_folders(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("encoders"))
    return {
        "bert": encoders.save_tiny_bert_encoder(directory),
        "clip": encoders.save_tiny_clip_encoder(directory),
        "minilm": encoders.minilm_path(),
    }
