"""The request record of vLLM's OpenAI-compatible chat-completion endpoint."""

from typing import Any

from pydantic import BaseModel, ConfigDict


class ChatCompletionRequest(BaseModel):
    """A chat-completion request: its messages (each a plain mapping with
    "role" and "content") and the served model's name; any other field of the
    OpenAI request is kept as given."""

    model_config = ConfigDict(extra="allow")

    messages: list[dict[str, Any]]
    model: str | None = None
