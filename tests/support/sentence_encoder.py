"""A tiny real sentence encoder built offline: a one-layer BERT from a config
with a local word-level tokenizer and mean pooling, saved as a
sentence-transformers folder.  `SentenceTransformer(folder, backend="onnx")`
exports it to ONNX when it loads (about 1.5 s).

Plain functions, importable without pytest.
"""

import os

from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors

SPECIAL_TOKENS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = (
    "query passage : hello world the a an is it what how weather rain sun cloud image picture cat dog "
    "sky blue green red today tomorrow will be yes no please tell me . , ? !"
).split()
HIDDEN_SIZE = 16


def make_tokenizer():
    from transformers import PreTrainedTokenizerFast

    vocab = {token: i for i, token in enumerate(SPECIAL_TOKENS)}
    for word in WORDS:
        vocab.setdefault(word, len(vocab))
    backend = Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    backend.normalizer = normalizers.Lowercase()
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    backend.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", special_tokens=[("[CLS]", vocab["[CLS]"]), ("[SEP]", vocab["[SEP]"])])
    return PreTrainedTokenizerFast(
        tokenizer_object=backend, pad_token="[PAD]", unk_token="[UNK]", cls_token="[CLS]", sep_token="[SEP]",
        mask_token="[MASK]", model_max_length=64)


def make_sentence_encoder(folder, seed=0):
    """Saves the encoder into `folder` (created) and returns the folder's path.
    Its embeddings have HIDDEN_SIZE floats."""
    import torch
    from sentence_transformers import SentenceTransformer
    from sentence_transformers import models as st_models
    from transformers import BertConfig, BertModel

    folder = os.fspath(folder)
    tokenizer = make_tokenizer()
    torch.manual_seed(seed)
    config = BertConfig(vocab_size=len(tokenizer), hidden_size=HIDDEN_SIZE, num_hidden_layers=1,
                        num_attention_heads=2, intermediate_size=32, max_position_embeddings=64)
    transformer_folder = os.path.join(folder, "transformer")
    BertModel(config).save_pretrained(transformer_folder)
    tokenizer.save_pretrained(transformer_folder)
    transformer = st_models.Transformer(transformer_folder)
    pooling = st_models.Pooling(HIDDEN_SIZE, "mean")
    SentenceTransformer(modules=[transformer, pooling], device="cpu").save(folder)
    return folder
