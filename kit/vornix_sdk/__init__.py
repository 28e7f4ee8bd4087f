"""Stand-in for the outside Vornix SDK kit: the package tree and the few records
and utilities that the native modules of ``vornix_sdk.fast`` rely on."""
