"""Preprocessor of the example recipe: one raw row becomes a chat."""

import json
import textwrap

from vornix_sdk.dto.model import ModelChatInput, Role

SYSTEM_PROMPT = "never seen by the preprocessor: only imports and the function are loaded"


def to_chat(row):
    question = textwrap.shorten(row["question"], width=200)
    return ModelChatInput(
        messages=[
            {"role": Role.SYSTEM, "content": "You answer questions about the weather."},
            {"role": Role.USER, "content": question},
            {"role": Role.ASSISTANT, "content": json.dumps({"answer": row["answer"]})},
        ],
        images=[],
    )


if __name__ == "__main__":
    print(to_chat({"question": "Will it rain?", "answer": "no"}))
