"""Records describing a recipe's preprocessor."""

from typing import List

from pydantic import BaseModel


class Package(BaseModel):
    """An installed distribution that a preprocessor imports."""

    name: str
    version: str
    dependencies: List[str] = []
