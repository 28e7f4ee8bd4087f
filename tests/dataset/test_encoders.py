import subprocess
import sys

import pytest
import torch

from support import chat_fixtures

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def test_get_encoder_and_processor_type_follow_the_processor_kind(dataset_module, tokenizer, qwen_processor,
                                                                  llava_processor):
    D = dataset_module
    cases = [
        (None, D.default_encoder, "default"),
        (qwen_processor, D.qwen_vl_encoder, "qwen2_5_vl"),  # a subclass of Qwen2_5_VLProcessor
        (llava_processor, D.default_image_encoder, "default"),
        (0, D.default_image_encoder, "default"),  # false but not none: chosen by identity with none
    ]
    for processor, encoder, kind in cases:
        assert D.get_encoder(processor, tokenizer) is encoder
        assert D.get_encoder(processor=processor, tokenizer=None) is encoder
        assert D.detect_processor_type(processor) == kind


def test_default_encoder_truncates_to_model_max_length_and_pads_to_the_longest(dataset_module):
    tokenizer = chat_fixtures.make_tokenizer(6)
    values = {"prompt": ["yes no yes no yes no yes no", "yes no"], "images": None}
    encoding = dataset_module.default_encoder(tokenizer, None, values)
    assert encoding["input_ids"].tolist() == [
        tokenizer.convert_tokens_to_ids(["yes", "no"] * 3),
        tokenizer.convert_tokens_to_ids(["yes", "no"]) + [tokenizer.pad_token_id] * 4,
    ]
    assert encoding["attention_mask"].tolist()[1] == [1, 1, 0, 0, 0, 0]


@pytest.mark.parametrize(
    "model_max_length, bounded",
    [(64, True), (2**64 - 1, True), (2**64, False), (chat_fixtures.VERY_LARGE_MODEL_MAX_LENGTH, False),
     (1e30, False)],
)
def test_a_model_max_length_beyond_the_back_end_is_not_passed(dataset_module, recorder, model_max_length, bounded):
    for encoder, processor, tokenizer in [
        (dataset_module.default_encoder, None, recorder(model_max_length=model_max_length)),
        (dataset_module.default_image_encoder, recorder(), recorder(model_max_length=model_max_length)),
    ]:
        encoder(tokenizer, processor, {"prompt": ["yes"], "images": [[]]})
        (_, keywords), = (processor or tokenizer).calls
        expected = ["return_tensors", "max_length", "truncation", "padding"]
        if not bounded:
            expected = ["return_tensors", "padding"]
        assert [k for k in keywords if k not in ("text", "images")] == expected
        if bounded:
            assert keywords["max_length"] == model_max_length and keywords["truncation"] is True


def test_very_large_model_max_length_encodes_with_real_tokenizer_and_processor(dataset_module):
    long_prompt = " ".join(["yes"] * 300)
    tokenizer = chat_fixtures.make_tokenizer(chat_fixtures.VERY_LARGE_MODEL_MAX_LENGTH)
    encoding = dataset_module.default_encoder(tokenizer, None, {"prompt": [long_prompt, "no"]})
    assert encoding["input_ids"].shape == (2, 300)

    processor = chat_fixtures.make_qwen_processor(chat_fixtures.VERY_LARGE_MODEL_MAX_LENGTH)
    prompt = "<|vision_start|><|image_pad|><|vision_end|>" + long_prompt
    encoding = dataset_module.qwen_vl_encoder(
        processor.tokenizer, processor, {"prompt": [prompt], "images": [[chat_fixtures.make_image()]]}
    )
    assert encoding["input_ids"].shape[1] > 300


def test_image_encoders_flatten_the_batch_images_and_drop_none(dataset_module, recorder):
    a, b = chat_fixtures.make_image((1, 2, 3)), chat_fixtures.make_image((4, 5, 6))
    for encoder in (dataset_module.default_image_encoder, dataset_module.qwen_vl_encoder):
        processor = recorder()
        prompts = ["x", "y", "z"]
        encoder(recorder(), processor, {"prompt": prompts, "images": [[a, None], [], (b,)], "idx": [0, 1, 2]})
        encoder(recorder(), processor, {"prompt": prompts, "images": [[], [None], []]})
        (args, first), (_, second) = processor.calls
        assert args == ()
        assert first["text"] is prompts and first["images"] == [a, b]
        assert list(first) == ["text", "images", "return_tensors", "max_length", "truncation", "padding"]
        assert second["images"] == []
        with pytest.raises(TypeError, match="not iterable"):
            encoder(recorder(), processor, {"prompt": ["x"], "images": [None]})


def test_default_encoder_reads_no_images(dataset_module, recorder):
    tokenizer = recorder()
    dataset_module.default_encoder(tokenizer, None, {"prompt": ["x"], "images": [None, 5]})
    assert tokenizer.calls == [((["x"],), {"return_tensors": "pt", "max_length": 64, "truncation": True,
                                          "padding": True})]


@pytest.mark.parametrize(
    "encoder, processor, values, message",
    [
        ("default_encoder", "PROC", {"prompt": []}, "Processor is not supported for default encoder: PROC"),
        ("default_encoder", None, {"images": []}, "Prompts are not found in the values: {'images': []}"),
        ("default_image_encoder", None, {"prompt": [], "images": []}, "Processor is required for default image encoder"),
        ("qwen_vl_encoder", None, {"prompt": [], "images": []}, "Processor is required for qwen vl encoder"),
        ("qwen_vl_encoder", "P", {"prompt": []}, "Images are not found in the values: {'prompt': []}"),
        ("default_image_encoder", "P", {"images": []}, "Prompts are not found in the values: {'images': []}"),
    ],
)
def test_encoder_preconditions_are_assertions(dataset_module, recorder, encoder, processor, values, message):
    with pytest.raises(AssertionError) as raised:
        getattr(dataset_module, encoder)(recorder(), processor, values)
    assert str(raised.value) == message


def test_assertions_are_off_under_the_optimisation_flag():
    code = (
        "import warnings; warnings.simplefilter('ignore')\n"
        "import vornix_sdk.fast.train.dataset as D\n"
        "calls = []\n"
        "tok = type('T', (), {'model_max_length': 8, '__call__': lambda self, *a, **k: calls.append(a) or {}})()\n"
        "D.default_encoder(tok, 'a processor', {'prompt': ['x']})\n"
        "assert calls == [(['x'],)], calls\n"
        "try:\n"
        "    D.default_encoder(tok, None, {})\n"
        "except KeyError as e:\n"
        "    print('KeyError', e)\n"
    )
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "KeyError 'prompt'"


def _pixels(*shape):
    return torch.zeros(shape)


@pytest.mark.parametrize(
    "pixel_shape, sizes_shape, expected_pixels, expected_sizes",
    [
        ((2, 5, 3, 4, 4), (1, 2, 2), (2, 5, 3, 4, 4), (1, 2, 2)),  # five dimensions: untouched
        ((1, 2, 5, 3, 4, 4), (1, 2, 2), (2, 5, 3, 4, 4), (2, 2)),  # six, leading 1: squeezed
        ((1, 2, 5, 3, 4, 4), (3, 2), (2, 5, 3, 4, 4), (3, 2)),  # sizes keep a leading size other than 1
        ((2, 2, 5, 3, 4, 4), (1, 2, 2), (2, 2, 5, 3, 4, 4), (2, 2)),  # six, leading 2: pixels keep their shape
    ],
)
def test_default_image_encoder_leading_dimension_rule(dataset_module, recorder, pixel_shape, sizes_shape,
                                                      expected_pixels, expected_sizes):
    encoding = {"input_ids": torch.zeros(1, 3), "pixel_values": _pixels(*pixel_shape),
                "image_sizes": torch.zeros(sizes_shape)}
    values = {"prompt": ["x"], "images": [[]]}
    result = dataset_module.default_image_encoder(recorder(), recorder(encoding), values)
    assert tuple(result["pixel_values"].shape) == expected_pixels
    assert tuple(result["image_sizes"].shape) == expected_sizes

    unchanged = dataset_module.qwen_vl_encoder(recorder(), recorder(encoding), values)
    assert unchanged["pixel_values"] is encoding["pixel_values"]
    assert unchanged["image_sizes"] is encoding["image_sizes"]


def test_default_image_encoder_without_image_sizes_fails_after_replacing_pixels(dataset_module, recorder):
    result = {"pixel_values": _pixels(1, 1, 1, 1, 1, 1)}

    class Processor(recorder):
        def __call__(self, *args, **kwargs):
            return result

    with pytest.raises(KeyError, match="image_sizes"):
        dataset_module.default_image_encoder(recorder(), Processor(), {"prompt": ["x"], "images": []})
    assert result["pixel_values"].dim() == 5


def test_real_processors_encode_prompts_with_images(dataset_module, qwen_processor, llava_processor):
    image = chat_fixtures.make_image()
    qwen = dataset_module.qwen_vl_encoder(
        qwen_processor.tokenizer, qwen_processor,
        {"prompt": ["<|vision_start|><|image_pad|><|vision_end|>what is it?", "no"], "images": [[image], []]},
    )
    assert {"input_ids", "attention_mask", "pixel_values", "image_grid_thw"} <= set(qwen)
    llava = dataset_module.default_image_encoder(
        llava_processor.tokenizer, llava_processor, {"prompt": ["<|image_1|>\nwhat is it?"], "images": [[image]]}
    )
    assert tuple(llava["pixel_values"].shape) == (1, 3, 28, 28)
