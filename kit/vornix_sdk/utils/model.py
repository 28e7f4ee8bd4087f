"""Model utilities of the kit that the native modules call."""


def detect_response_template(tokenizer) -> str:
    """The text with which the tokenizer's chat template opens an assistant answer.

    It is the generation prompt: what the template adds to a conversation when asked
    for one, found by rendering the same one-message conversation with and without it.
    """
    messages = [{"role": "user", "content": "?"}]
    plain = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=False)
    prompted = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    if not prompted.startswith(plain) or len(prompted) == len(plain):
        raise ValueError("The tokenizer's chat template has no generation prompt to take as response template")
    return prompted[len(plain):]
