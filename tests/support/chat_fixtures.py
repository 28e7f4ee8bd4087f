"""Small chat fixtures built offline: a word-level tokenizer with a ChatML chat
template, multimodal processors around it, a recipe directory, a saved dataset,
PIL images and a tiny causal language model.

Plain functions, importable without pytest.
"""

import json
import os
import random

from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

# What Transformers leaves in `model_max_length` when nothing sets it.
VERY_LARGE_MODEL_MAX_LENGTH = int(1e30)

PAD = "<pad>"
UNK = "[UNK]"
IM_START = "<|im_start|>"
IM_END = "<|im_end|>"
QWEN_IMAGE_TOKENS = ["<|vision_start|>", "<|image_pad|>", "<|vision_end|>", "<|video_pad|>"]
# Markers of the "<|image_n|>" placeholder form, one token each.
IMAGE_MARKERS = [f"<|image_{n}|>" for n in range(1, 5)]
SPECIAL_TOKENS = [PAD, UNK, IM_START, IM_END, *QWEN_IMAGE_TOKENS, *IMAGE_MARKERS]

WORDS = (
    "system user assistant you answer short questions about the weather . , ? ! : "
    "will it rain in lisbon porto madrid tomorrow today afternoon morning evening yes no maybe "
    "what is colour of sky sea grass blue green grey red a an and or but not very quite "
    "sunny cloudy windy warm cold hot snow storm wind temperature degrees one two three four five "
    "six seven eight nine ten hello there please tell me how much when where why which "
    "image picture shows cat dog house tree car road river mountain city"
).split()

# ChatML, as Qwen models write it: a message's content is a text or a list of
# parts ({"type": "image"} becomes the vision tokens, {"type": "text"} its text).
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' }}"
    "{% if message['content'] is string %}{{ message['content'] }}"
    "{% else %}{% for part in message['content'] %}"
    "{% if part['type'] == 'image' %}{{ '<|vision_start|><|image_pad|><|vision_end|>' }}"
    "{% elif part['type'] == 'text' %}{{ part['text'] }}{% endif %}"
    "{% endfor %}{% endif %}"
    "{{ '<|im_end|>\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)
RESPONSE_TEMPLATE = "<|im_start|>assistant\n"

SYSTEM_PROMPT = "You answer short questions about the weather."
QUESTIONS = [
    ("Will it rain in Lisbon tomorrow afternoon?", "No, it will be sunny."),
    ("What is the colour of the sky today?", "Blue, with a few clouds."),
    ("Is it cold in Madrid this morning?", "Yes, about five degrees."),
    ("Will there be snow in Porto?", "No."),
    ("How much wind is there today?", "Quite windy in the evening."),
    ("Tell me the temperature please.", "Ten degrees."),
    ("Is it warm in the city?", "Very warm and sunny."),
    ("Which river is near the city?", "Maybe the grey one."),
]


def _backend():
    vocab = {token: i for i, token in enumerate(SPECIAL_TOKENS)}
    for word in WORDS:
        vocab.setdefault(word, len(vocab))
    backend = Tokenizer(models.WordLevel(vocab, unk_token=UNK))
    backend.normalizer = normalizers.Lowercase()
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    backend.add_special_tokens(SPECIAL_TOKENS)
    return backend


def make_tokenizer(model_max_length=128, *, tokenizer_class=None):
    """A Transformers fast tokenizer over a small word-level vocabulary (lower case
    words and punctuation; other words become "[UNK]"), with pad "<pad>", end of
    sequence "<|im_end|>" and a ChatML chat template.  Pass
    VERY_LARGE_MODEL_MAX_LENGTH for the library's "no limit" placeholder."""
    if tokenizer_class is None:
        from transformers import PreTrainedTokenizerFast as tokenizer_class
    return tokenizer_class(
        tokenizer_object=_backend(),
        model_max_length=model_max_length,
        pad_token=PAD,
        unk_token=UNK,
        eos_token=IM_END,
        bos_token=None,
        additional_special_tokens=[IM_START, *QWEN_IMAGE_TOKENS, *IMAGE_MARKERS],
        chat_template=CHAT_TEMPLATE,
        padding_side="right",
        model_input_names=["input_ids", "attention_mask"],
    )


def make_qwen_processor(model_max_length=128):
    """A Qwen2.5-VL processor assembled offline (default image processor, small
    images allowed) around a Qwen2 fast tokenizer of the same vocabulary.

    The pinned Transformers refuses to build the processor without a video
    processor, and its video processor needs torchvision; the processor here is
    a subclass that leaves the video part out (videos are never passed)."""
    from transformers import Qwen2_5_VLProcessor, Qwen2TokenizerFast, Qwen2VLImageProcessor

    class ImageOnlyQwen2_5_VLProcessor(Qwen2_5_VLProcessor):
        attributes = ["image_processor", "tokenizer"]
        video_processor = None

    tokenizer = make_tokenizer(model_max_length, tokenizer_class=Qwen2TokenizerFast)
    image_processor = Qwen2VLImageProcessor(min_pixels=28 * 28, max_pixels=56 * 56)
    return ImageOnlyQwen2_5_VLProcessor(image_processor, tokenizer, None, chat_template=CHAT_TEMPLATE)


def make_llava_processor(model_max_length=128):
    """A real non-Qwen multimodal processor built offline: LLaVA's, with a small
    CLIP image processor, whose image token is the marker "<|image_1|>" of the
    placeholder form (it becomes four tokens)."""
    from transformers import CLIPImageProcessor, LlavaProcessor

    image_processor = CLIPImageProcessor(size={"shortest_edge": 28}, crop_size={"height": 28, "width": 28})
    return LlavaProcessor(
        image_processor=image_processor,
        tokenizer=make_tokenizer(model_max_length),
        patch_size=14,
        vision_feature_select_strategy="full",
        chat_template=CHAT_TEMPLATE,
        image_token=IMAGE_MARKERS[0],
    )


def make_image(color=(200, 30, 30), size=(56, 56)):
    """A small plain-colour RGB PIL image."""
    from PIL import Image

    return Image.new("RGB", size, color)


PREPROCESSOR_SOURCE = '''"""Weather chat recipe."""
from vornix_sdk.dto.model import ModelChatInput, Role


def to_chat(row):
    return ModelChatInput(
        messages=[
            {"role": Role.SYSTEM, "content": "You answer short questions about the weather."},
            {"role": Role.USER, "content": row["question"]},
            {"role": Role.ASSISTANT, "content": row["answer"]},
        ],
        images=[],
    )
'''


def make_recipe(directory, source=PREPROCESSOR_SOURCE, meta=None):
    """Writes a recipe directory ("preprocessor/code.py", "preprocessor/meta.json")
    whose preprocessor `to_chat` turns a row {"question", "answer"} into the kit's
    ModelChatInput (system, user, assistant); returns the directory's path."""
    directory = os.fspath(directory)
    preprocessor = os.path.join(directory, "preprocessor")
    os.makedirs(preprocessor, exist_ok=True)
    with open(os.path.join(preprocessor, "code.py"), "w", encoding="utf-8") as f:
        f.write(source)
    with open(os.path.join(preprocessor, "meta.json"), "w", encoding="utf-8") as f:
        json.dump({"fn_name": "to_chat"} if meta is None else meta, f)
    return directory


def chat_rows(count, seed=0):
    """`count` raw rows {"question", "answer"} drawn from QUESTIONS."""
    rng = random.Random(seed)
    return [dict(zip(("question", "answer"), rng.choice(QUESTIONS))) for _ in range(count)]


def make_saved_dataset(directory, train_rows=8, test_rows=4):
    """A DatasetDict with the splits "train" and "test" of raw rows {"question",
    "answer"}, saved with save_to_disk; returns the directory's path."""
    from datasets import Dataset, DatasetDict

    def split(rows):
        return Dataset.from_dict({key: [row[key] for row in rows] for key in ("question", "answer")})

    directory = os.fspath(directory)
    DatasetDict({"train": split(chat_rows(train_rows, 1)), "test": split(chat_rows(test_rows, 2))}).save_to_disk(
        directory
    )
    return directory


def chat_preprocessor(images=None, messages=None):
    """A preprocessor (plain Python) that returns the kit's ModelChatInput for a
    row {"question", "answer"}: the given messages, else system, user and
    assistant, with the given images (default: none at all, an empty list)."""
    from vornix_sdk.dto.model import ModelChatInput

    def preprocess(row):
        chat = messages or [
            {"role": "system", "content": SYSTEM_PROMPT},
            {"role": "user", "content": row["question"]},
            {"role": "assistant", "content": row["answer"]},
        ]
        return ModelChatInput(messages=chat, images=[] if images is None else list(images))

    return preprocess


def make_causal_lm(vocab_size, seed=0):
    """A tiny Llama-architecture causal language model built from a config."""
    import torch
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(seed)
    config = LlamaConfig(
        vocab_size=vocab_size,
        hidden_size=32,
        intermediate_size=64,
        num_hidden_layers=2,
        num_attention_heads=4,
        num_key_value_heads=2,
        max_position_embeddings=256,
    )
    return LlamaForCausalLM(config).eval()


def save_causal_lm(directory, model_max_length=64, seed=0):
    """Saves the tiny Llama of make_causal_lm with the chat tokenizer of make_tokenizer
    into `directory`, as a base model directory that Transformers' Auto classes load;
    returns the directory's path."""
    directory = os.fspath(directory)
    tokenizer = make_tokenizer(model_max_length)
    make_causal_lm(len(tokenizer), seed=seed).save_pretrained(directory)
    tokenizer.save_pretrained(directory)
    return directory
