"""Chat records: what a recipe's preprocessor returns for one raw row."""

from enum import Enum, IntEnum
from typing import Any, List, Optional

from pydantic import BaseModel, ConfigDict, Field


class Role(str, Enum):
    """The author of a chat message; `value` is the role text of chat templates."""

    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class Role2Int(IntEnum):
    """Integer role codes stored beside reference embeddings."""

    SYSTEM = 0
    USER = 1
    ASSISTANT = 2


class ChatMessage(BaseModel):
    """One message: its role and its content (as a rule a text)."""

    role: Role
    content: Any


class ModelChatInput(BaseModel):
    """A chat sample: its messages in order and its images (PIL images, any number)."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    messages: List[ChatMessage]
    images: Optional[List[Any]] = Field(default_factory=list)
