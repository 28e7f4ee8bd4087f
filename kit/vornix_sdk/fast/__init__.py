"""Package root of the native modules (the modules themselves are extension
modules installed by the vornix-sdk-fast distribution)."""
