"""Errors of the platform's API client."""


class NotFoundException(Exception):
    """The platform has no resource at the requested path."""
