import base64
import io

import pytest
from PIL import Image

from support import chat_fixtures
from support.chat_fixtures import SYSTEM_PROMPT, VERY_LARGE_MODEL_MAX_LENGTH, chat_preprocessor

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

ROW = {"question": "Will it rain in Lisbon?", "answer": "No."}
NOTICE = "Warning: No user message found in the sample"


def make_dataset(D, tokenizer, processor=None, images=None, messages=None, eval_mode=False, rows=(ROW,)):
    return D.VornixDataset(list(rows), tokenizer, chat_preprocessor(images, messages), processor,
                           eval_mode=eval_mode)


def chat(*pairs):
    return [{"role": role, "content": content} for role, content in pairs]


@pytest.mark.parametrize(
    "rows, is_test, max_eval_samples, length",
    [(1500, True, 1000, 1000), (1500, True, None, 1500), (1500, False, 10, 1500), (200, True, 1000, 200)],
)
def test_length_is_capped_only_for_test_splits(dataset_module, tokenizer, rows, is_test, max_eval_samples, length):
    data = [ROW] * rows
    dataset = dataset_module.VornixDataset(data, tokenizer, chat_preprocessor(), is_test=is_test,
                                           max_eval_samples=max_eval_samples)
    assert len(dataset) == dataset.num_samples == length
    assert dataset.data is data
    assert dataset.print_eos_warning is True


def test_default_length_cap_and_positions_beyond_it(dataset_module, tokenizer):
    dataset = dataset_module.VornixDataset([ROW] * 1001, tokenizer, chat_preprocessor(), None, True)
    assert len(dataset) == 1000
    assert dataset[1000]["idx"] == 1000  # inside the split, beyond the cap: still served


def test_training_item_is_the_whole_chat_rendered_by_the_tokenizer(dataset_module, tokenizer):
    images = [chat_fixtures.make_image()]
    dataset = make_dataset(dataset_module, tokenizer, images=images)
    item = dataset[0]
    expected = tokenizer.apply_chat_template(
        chat(("system", SYSTEM_PROMPT), ("user", ROW["question"]), ("assistant", ROW["answer"])), tokenize=False
    )
    assert list(item) == ["prompt", "images", "idx", "eval_mode"]
    # The template already ends with the end-of-sequence token and a line feed: nothing is appended.
    assert item["prompt"] == expected and expected.endswith("<|im_end|>\n")
    assert item["images"] == images and item["idx"] == 0 and item["eval_mode"] is False
    assert dataset.print_eos_warning is True


def test_evaluation_item_leaves_out_the_answer_and_asks_for_the_generation_prompt(dataset_module, tokenizer,
                                                                                  llava_processor):
    images = [chat_fixtures.make_image()]
    for processor, user in [(None, ROW["question"]), (llava_processor, "<|image_1|>\n" + ROW["question"])]:
        item = make_dataset(dataset_module, tokenizer, processor, images=images, eval_mode=True)[0]
        expected = tokenizer.apply_chat_template(
            chat(("system", SYSTEM_PROMPT), ("user", user)), tokenize=False, add_generation_prompt=True
        )
        assert item["prompt"] == expected and expected.endswith("<|im_start|>assistant\n")
        assert item["images"] is not None and item["images"] == images  # the preprocessor's images, not data URLs
        assert item["eval_mode"] is True


def test_evaluation_item_of_a_single_message(dataset_module, tokenizer, llava_processor, capsys):
    received = []

    def apply_chat_template(messages, **keywords):
        received.append((list(messages), keywords))
        return "rendered"

    tokenizer.apply_chat_template = apply_chat_template
    one = chat(("user", "hello"))
    assert make_dataset(dataset_module, tokenizer, messages=one, eval_mode=True)[0]["prompt"] == "rendered"
    assert NOTICE not in capsys.readouterr().out
    make_dataset(dataset_module, tokenizer, llava_processor, messages=one, eval_mode=True)[0]
    assert NOTICE in capsys.readouterr().out
    assert received == [([], {"tokenize": False, "add_generation_prompt": True})] * 2


@pytest.mark.parametrize(
    "eos_token, template_end, expected_end",
    [
        ("<|im_end|>", "<|im_end|>\n", "<|im_end|>\n"),  # already there (before whitespace): unchanged
        ("<|image_4|>", "<|im_end|>\n", "<|im_end|>\n<|image_4|>"),  # appended after the trailing whitespace
        (None, "<|im_end|>\n", "<|im_end|>\n"),
    ],
)
def test_end_of_sequence_rule(dataset_module, tokenizer, eos_token, template_end, expected_end):
    tokenizer.eos_token = eos_token
    dataset = make_dataset(dataset_module, tokenizer)
    prompt = dataset[0]["prompt"]
    rendered = tokenizer.apply_chat_template(
        chat(("system", SYSTEM_PROMPT), ("user", ROW["question"]), ("assistant", ROW["answer"])), tokenize=False
    )
    assert rendered.endswith(template_end)
    assert prompt == rendered[: -len(template_end)] + expected_end
    assert dataset.print_eos_warning is (prompt == rendered)


def _decoded_png(data_url):
    prefix = "data:image/png;base64,"
    assert data_url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(data_url[len(prefix):], validate=True)))


def test_qwen_form_puts_data_url_entries_before_the_text(dataset_module, qwen_processor):
    red, blue = chat_fixtures.make_image((255, 0, 0)), chat_fixtures.make_image((0, 0, 255), (28, 56))
    dataset = make_dataset(dataset_module, qwen_processor.tokenizer, qwen_processor, images=[red, blue])
    messages = dataset.add_image_placeholder(chat(("system", "s"), ("user", "what is it?")), [red, blue])
    content = messages[1]["content"]
    assert [list(entry) for entry in content] == [["type", "image"], ["type", "image"], ["type", "text"]]
    assert [entry["type"] for entry in content] == ["image", "image", "text"]
    assert content[2]["text"] == "what is it?"
    for entry, image in zip(content, [red, blue]):
        decoded = _decoded_png(entry["image"])
        assert decoded.format == "PNG" and decoded.size == image.size
        assert decoded.convert("RGB").getpixel((0, 0)) == image.getpixel((0, 0))
    assert messages[0]["content"] == "s"

    # Training prompts of a Qwen2.5-VL processor are rendered by the processor, with one
    # vision block per image; the item still carries the preprocessor's images.
    item = dataset[0]
    assert item["prompt"].count("<|vision_start|><|image_pad|><|vision_end|>") == 2
    assert item["images"] == [red, blue]


def test_other_processors_get_the_numbered_prefix(dataset_module, tokenizer, llava_processor):
    dataset = make_dataset(dataset_module, tokenizer, llava_processor)
    two = [chat_fixtures.make_image(), chat_fixtures.make_image()]
    messages = chat(("user", "first"), ("assistant", "ok"), ("user", "second"))
    result = dataset.add_image_placeholder(messages, two)
    assert result is messages
    assert [m["content"] for m in messages] == ["<|image_1|>\n<|image_2|>\nfirst", "ok", "second"]

    one_image_two_users = chat(("user", "first"), ("user", "second"))
    dataset.add_image_placeholder(one_image_two_users, two[:1])
    assert [m["content"] for m in one_image_two_users] == ["<|image_1|>\nfirst", "second"]

    with pytest.raises(TypeError):
        dataset.add_image_placeholder(chat(("user", ["not", "text"])), two)


@pytest.mark.parametrize("images", [[], None])
def test_no_images_leave_the_messages_unchanged(dataset_module, tokenizer, llava_processor, images, capsys):
    dataset = make_dataset(dataset_module, tokenizer, llava_processor, images=images)
    messages = chat(("user", "hello"))
    assert dataset.add_image_placeholder(messages, images) is messages
    assert messages == chat(("user", "hello"))
    assert dataset[0]["prompt"] == make_dataset(dataset_module, tokenizer)[0]["prompt"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("roles", [("system", "assistant"), ("system", "User")])
def test_without_a_user_message_a_notice_is_printed(dataset_module, tokenizer, llava_processor, roles, capsys):
    dataset = make_dataset(dataset_module, tokenizer, llava_processor)
    messages = chat(*[(role, "x") for role in roles])
    assert dataset.add_image_placeholder(messages, [chat_fixtures.make_image()]) is messages
    assert messages == chat(*[(role, "x") for role in roles])
    assert capsys.readouterr().out.strip() == NOTICE


def test_a_mapping_without_role_met_in_the_search_fails(dataset_module, tokenizer, llava_processor):
    dataset = make_dataset(dataset_module, tokenizer, llava_processor)
    with pytest.raises(KeyError, match="role"):
        dataset.add_image_placeholder([{"content": "x"}, {"role": "user", "content": "y"}], ["image"])


@pytest.mark.parametrize("processor", [None, 0, ""])
def test_without_a_true_processor_no_placeholders_and_tokenizer_rendering(dataset_module, tokenizer, processor):
    class Dataset(dataset_module.VornixDataset):
        def add_image_placeholder(self, messages, images):
            raise AssertionError("called")

    images = object()  # passed through untouched, whatever it is
    dataset = Dataset([ROW], tokenizer, chat_preprocessor(), processor)
    dataset.preprocessor = lambda row: type("Record", (), {
        "messages": chat_preprocessor()(row).messages, "images": images})()
    item = dataset[0]
    assert item["images"] is images
    assert item["prompt"] == make_dataset(dataset_module, tokenizer)[0]["prompt"]
    dataset.eval_mode = True
    assert dataset[0]["prompt"] == make_dataset(dataset_module, tokenizer, eval_mode=True)[0]["prompt"]
    assert dataset.get_sample_by_index(0)[1] > 0


def test_messages_pass_through_the_template_hook(dataset_module, tokenizer):
    seen = []

    class Dataset(dataset_module.VornixDataset):
        def format_messages_for_template(self, messages):
            seen.append([m["role"] for m in messages])
            return messages[-1:]

    dataset = Dataset([ROW], tokenizer, chat_preprocessor())
    assert dataset[0]["prompt"].startswith("<|im_start|>assistant\n")
    dataset.get_sample_by_index(0)
    assert seen == [["system", "user", "assistant"], ["system", "user"]]
    messages = chat(("user", "x"))
    assert dataset_module.VornixDataset.format_messages_for_template(dataset, messages) is messages


def test_messages_are_plain_role_content_mappings(dataset_module, tokenizer):
    content = ["a", "list"]
    dataset = make_dataset(dataset_module, tokenizer, messages=chat(("user", "hi"), ("assistant", content)))
    messages, _ = dataset.get_sample_by_index(0)
    assert messages == [{"role": "user", "content": "hi"}, {"role": "assistant", "content": content}]
    assert [list(m) for m in messages] == [["role", "content"]] * 2
    assert type(messages[0]["role"]) is str and messages[1]["content"] == content


def test_get_sample_by_index_measures_the_evaluation_prompt(dataset_module):
    tokenizer = chat_fixtures.make_tokenizer(12)
    for eval_mode in (False, True):
        dataset = make_dataset(dataset_module, tokenizer, eval_mode=eval_mode)
        messages, length = dataset.get_sample_by_index(0)
        assert messages[-1]["content"] == ROW["answer"] and len(messages) == 3
        assert type(length) is int and length == 12  # the prompt is cut to model_max_length

    # Also with the library's "no limit" placeholder, which is not passed on as a bound.
    for roomy in (chat_fixtures.make_tokenizer(128), chat_fixtures.make_tokenizer(VERY_LARGE_MODEL_MAX_LENGTH)):
        dataset = make_dataset(dataset_module, roomy)
        eval_prompt = make_dataset(dataset_module, roomy, eval_mode=True)[0]["prompt"]
        assert dataset.get_sample_by_index(0)[1] == len(roomy(eval_prompt)["input_ids"])


def test_get_sample_by_index_with_processors_counts_image_tokens(dataset_module, qwen_processor, llava_processor):
    image = chat_fixtures.make_image()
    for processor, first_user_content in [(qwen_processor, list), (llava_processor, str)]:
        tokenizer = processor.tokenizer
        dataset = make_dataset(dataset_module, tokenizer, processor, images=[image])
        messages, length = dataset.get_sample_by_index(0)
        assert isinstance(messages[1]["content"], first_user_content)
        prompt = tokenizer.apply_chat_template(messages[:-1], tokenize=False, add_generation_prompt=True)
        assert length == processor(text=prompt, images=[image], return_tensors="pt")["input_ids"].shape[1]
        assert length > len(tokenizer(prompt)["input_ids"])


@pytest.mark.parametrize("eval_mode", [False, True])
@pytest.mark.parametrize("kind", ["qwen", "llava", None])
def test_which_chat_template_renders(dataset_module, qwen_processor, llava_processor, kind, eval_mode):
    processor = {"qwen": qwen_processor, "llava": llava_processor, None: None}[kind]
    tokenizer = processor.tokenizer if processor is not None else chat_fixtures.make_tokenizer(128)
    rendered_by = []

    def record(name, owner):
        real = owner.apply_chat_template

        def apply_chat_template(messages, **keywords):
            rendered_by.append(name)
            return real(messages, **keywords)

        owner.apply_chat_template = apply_chat_template

    record("tokenizer", tokenizer)
    if processor is not None:
        record("processor", processor)
    dataset = make_dataset(dataset_module, tokenizer, processor, images=[chat_fixtures.make_image()],
                           eval_mode=eval_mode)
    dataset[0]
    # Only training prompts of a Qwen2.5-VL processor are the processor's; evaluation
    # prompts and the prompt that get_sample_by_index measures are the tokenizer's.
    assert rendered_by == ["processor" if kind == "qwen" and not eval_mode else "tokenizer"]
    dataset.get_sample_by_index(0)
    assert rendered_by[1:] == ["tokenizer"]
