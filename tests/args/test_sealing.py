"""Sealing and opening string parameters, the key setting, and what is printed."""

import base64
import binascii
import inspect
import json
import os
import subprocess
import sys

import pytest
from Crypto.Cipher import AES
from Crypto.Util.Padding import pad, unpad

import vornix_sdk.fast.args as args

KEY = bytes(range(32))
PRINTABLE_KEY = b"a-key-not-for-anyone-to-see-0123"  # shown whole by a plain bytes repr
OTHER_KEY = bytes(range(100, 132))
NO_KEY_LINE = "Encryption error: no 32-byte key configured (VORNIX_PARAM_KEY)\n"
OPEN_FAILURE_LINE = "Decryption error: cannot open the sealed text\n"


@pytest.fixture
def key(monkeypatch):
    monkeypatch.setattr(args, "KEY", KEY)
    return KEY


def sealed_by_library(text, key, iv=b"\x07" * 16):
    cipher = AES.new(key, AES.MODE_CBC, iv)
    return base64.b64encode(iv + cipher.encrypt(pad(text.encode("utf-8"), AES.block_size))).decode()


def opened_by_library(sealed, key):
    raw = base64.b64decode(sealed)
    cipher = AES.new(key, AES.MODE_CBC, raw[:16])
    return unpad(cipher.decrypt(raw[16:]), AES.block_size).decode("utf-8")


def test_bindings():
    assert str(inspect.signature(args.encrypt_param)) == "(plain_text)"
    assert str(inspect.signature(args.decrypt_param)) == "(encrypted_text)"
    assert args.encrypt_param.__module__ == "vornix_sdk.fast.args"


@pytest.mark.parametrize(
    "text, length",
    [("", 44), ("a" * 15, 44), ("é" * 8, 64), ("b" * 31, 64), ("c" * 32, 88), ("ü" * 23 + "d", 88)],
)
def test_lengths_and_round_trip(key, text, length, capsys):
    sealed = args.encrypt_param(text)
    assert type(sealed) is str and len(sealed) == length
    assert args.decrypt_param(sealed) == text
    assert opened_by_library(sealed, key) == text
    assert capsys.readouterr().out == ""


def test_fresh_vector_each_seal_and_lenient_decoding(key):
    first, second = args.encrypt_param("same text"), args.encrypt_param(plain_text="same text")
    assert first != second
    assert base64.b64decode(first)[:16] != base64.b64decode(second)[:16]
    with_breaks = "\n".join(first[i:i + 10] for i in range(0, len(first), 10))
    assert args.decrypt_param(encrypted_text=with_breaks) == "same text"
    assert args.decrypt_param(second) == "same text"


def test_opens_what_the_library_seals(key):
    assert args.decrypt_param(sealed_by_library("grüße, 世界", key)) == "grüße, 世界"


def sealed_with_bad_padding(key):
    iv = b"\x01" * 16
    return base64.b64encode(iv + AES.new(key, AES.MODE_CBC, iv).encrypt(b"x" * 16)).decode()


def sealed_not_utf8(key):
    iv = b"\x02" * 16
    return base64.b64encode(iv + AES.new(key, AES.MODE_CBC, iv).encrypt(pad(b"\xff\xfe", 16))).decode()


@pytest.mark.parametrize(
    "make_value",
    [
        lambda key: None,
        lambda key: b"bytes are not text",
        lambda key: 12,
        lambda key: "not base64!",  # skipped characters leave wrong padding
        lambda key: "abc",  # wrong Base64 padding
        lambda key: base64.b64encode(b"short").decode(),  # no full vector
        lambda key: base64.b64encode(b"\x00" * 16).decode(),  # empty ciphertext
        lambda key: base64.b64encode(b"\x00" * 20).decode(),  # not a multiple of the block
        lambda key: sealed_by_library("text", key)[:-4],  # cut by its last four characters
        sealed_with_bad_padding,
        sealed_not_utf8,
        lambda key: sealed_by_library("sealed under another key", OTHER_KEY),
    ],
    ids=["none", "bytes", "integer", "outside-alphabet", "bad-padding-b64", "short", "empty-ciphertext",
         "partial-block", "cut", "bad-pkcs7", "not-utf8", "wrong-key"],
)
def test_every_failure_to_open_prints_the_same_line(key, make_value, capsys):
    assert args.decrypt_param(make_value(key)) is None
    assert capsys.readouterr().out == OPEN_FAILURE_LINE


def test_opening_without_a_key_prints_the_same_line(monkeypatch, capsys):
    sealed = sealed_by_library("text", KEY)
    monkeypatch.setattr(args, "KEY", None)
    assert args.decrypt_param(sealed) is None
    assert capsys.readouterr().out == OPEN_FAILURE_LINE


@pytest.mark.parametrize("value", [None, b"raw bytes", 3.5])
def test_sealing_a_value_that_is_not_text(key, value, capsys):
    assert args.encrypt_param(value) is None
    out = capsys.readouterr().out
    assert out.startswith("Encryption error: ") and out.count("\n") == 1 and "encode" in out


def test_sealing_a_lone_surrogate_is_an_encoding_error(key, capsys):
    assert args.encrypt_param("ok \ud800") is None
    assert capsys.readouterr().out == (
        "Encryption error: 'utf-8' codec can't encode character '\\ud800' in position 3: surrogates not allowed\n")


@pytest.mark.parametrize("bad_key", [None, KEY[:16], KEY[:24], KEY + b"!", bytearray(KEY), KEY.hex()])
def test_sealing_needs_bytes_of_exactly_32(monkeypatch, bad_key, capsys):
    monkeypatch.setattr(args, "KEY", bad_key)
    assert args.encrypt_param("text") is None
    assert capsys.readouterr().out == NO_KEY_LINE


def test_rebinding_the_key_takes_effect_at_the_next_call(monkeypatch):
    monkeypatch.setattr(args, "KEY", KEY)
    sealed = args.encrypt_param("moving")
    monkeypatch.setattr(args, "KEY", OTHER_KEY)
    resealed = args.encrypt_param("moving")
    assert opened_by_library(resealed, OTHER_KEY) == "moving"
    with pytest.raises(ValueError):
        opened_by_library(resealed, KEY)
    assert args.decrypt_param(resealed) == "moving"
    assert args.decrypt_param(sealed) is None


def test_interrupts_pass(key, monkeypatch):
    def interrupted(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(args, "get_random_bytes", interrupted)
    with pytest.raises(KeyboardInterrupt):
        args.encrypt_param("text")
    monkeypatch.setattr(args, "b64decode", interrupted)
    with pytest.raises(KeyboardInterrupt):
        args.decrypt_param("text")


LOADED_KEY = r"""
import sys, vornix_sdk.fast.args as args
key = args.KEY
print(repr(key if key is None else key.hex()))
sealed = args.encrypt_param("sealed in a child")
print(repr(sealed is not None and args.decrypt_param(sealed)))
"""


def load_with(value):
    env = {k: v for k, v in os.environ.items() if k != "VORNIX_PARAM_KEY"}
    if value is not None:
        env["VORNIX_PARAM_KEY"] = value
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", LOADED_KEY], env=env, capture_output=True, text=True, check=True)
    return done.stdout.splitlines()


def test_key_from_the_environment():
    encoded = base64.b64encode(KEY).decode()
    assert load_with("  " + encoded + "\n") == [repr(KEY.hex()), repr("sealed in a child")]


@pytest.mark.parametrize(
    "value",
    [None, base64.b64encode(KEY[:16]).decode(), base64.b64encode(KEY + b"x").decode(),
     base64.b64encode(KEY).decode()[:-2] + "*=", "", "not base64 at all",
     # lenient decoding would skip the stray character and find the 32 bytes
     base64.b64encode(KEY).decode()[:20] + "*" + base64.b64encode(KEY).decode()[20:],
     base64.b64encode(KEY).decode()[:20] + "\n" + base64.b64encode(KEY).decode()[20:]],
    ids=["unset", "16-bytes", "33-bytes", "outside-alphabet", "empty", "junk", "stray-character", "inner-line-break"],
)
def test_unusable_settings_leave_no_key(value):
    assert load_with(value) == ["None", NO_KEY_LINE.rstrip("\n"), "False"]


def test_the_key_is_never_printed(key, capfd):
    for value in (None, "text", "é" * 40):
        args.decrypt_param(args.encrypt_param(value))
    for value in (None, "abc", sealed_by_library("x", OTHER_KEY), sealed_with_bad_padding(KEY), sealed_not_utf8(KEY)):
        args.decrypt_param(value)
    out, err = capfd.readouterr()
    printed = out + err
    spellings = [base64.b64encode(KEY).decode(), KEY.hex(), repr(KEY), binascii.hexlify(KEY).decode().upper(),
                 KEY.decode("latin-1")]
    assert printed and not any(s in printed for s in spellings)


HIDDEN_KEY = r"""
import base64, contextlib, io, json, pprint, pydoc, sys
from Crypto.Cipher import AES
from Crypto.Util.Padding import pad
import vornix_sdk.fast.args as args

key = args.KEY
helped = io.StringIO()
with contextlib.redirect_stdout(helped):
    help(args)
iv = b"\x05" * 16
sealed = base64.b64encode(iv + AES.new(key, AES.MODE_CBC, iv).encrypt(pad(b"by the library", 16))).decode()
print(json.dumps({
    "shown": [repr(key), str(key), format(key), "%s %r" % (key, key), ascii(key), pprint.pformat(key),
              repr(vars(args)), helped.getvalue(), pydoc.render_doc(args, renderer=pydoc.plaintext)],
    "help_has_key": "KEY" in helped.getvalue(),
    "hex": key.hex(), "equal": key == bytes(key), "length": len(key), "is_bytes": isinstance(key, bytes),
    "round_trip": args.decrypt_param(args.encrypt_param("round trip")),
    "opened": args.decrypt_param(sealed),
}))
"""


def test_the_loaded_key_shows_in_no_representation():
    env = {k: v for k, v in os.environ.items() if k != "VORNIX_PARAM_KEY"}
    env.update(VORNIX_PARAM_KEY=base64.b64encode(PRINTABLE_KEY).decode(), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", HIDDEN_KEY], env=env, capture_output=True, text=True, check=True)
    seen = json.loads(done.stdout)
    assert seen["help_has_key"] and seen["hex"] == PRINTABLE_KEY.hex()
    assert (seen["equal"], seen["length"], seen["is_bytes"]) == (True, 32, True)
    assert seen["round_trip"] == "round trip" and seen["opened"] == "by the library"
    for text in seen["shown"]:
        assert PRINTABLE_KEY.decode() not in text and PRINTABLE_KEY.hex() not in text
        assert "not-for-anyone" not in text
