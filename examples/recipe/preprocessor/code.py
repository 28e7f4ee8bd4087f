"""Preprocessor of the example recipe: one raw row becomes a chat."""

import json
import textwrap

SYSTEM_PROMPT = "never seen by the preprocessor: only imports and the function are loaded"


def to_chat(row):
    question = textwrap.shorten(row["question"], width=200)
    return {
        "messages": [
            {"role": "system", "content": "You answer questions about the weather."},
            {"role": "user", "content": question},
            {"role": "assistant", "content": json.dumps({"answer": row["answer"]})},
        ],
        "images": [],
    }


if __name__ == "__main__":
    print(to_chat({"question": "Will it rain?", "answer": "no"}))
