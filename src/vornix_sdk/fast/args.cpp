// vornix_sdk.fast.args: string parameters sealed with AES-256-CBC under the
// module's 32-byte KEY, and opened again.
//
// A sealed text is Base64 of a fresh 16-byte initialisation vector followed by
// the ciphertext of the PKCS#7-padded UTF-8 bytes.  KEY is read from the
// environment variable VORNIX_PARAM_KEY (standard Base64 of exactly 32 bytes)
// when the module loads, and looked up again at every call, so a rebinding
// takes effect at the next call.  It is bound as bytes whose representations
// leave the value out (help(), a listing of the module's names, str and repr
// never show it), and it is never printed.
//
// Sealed texts carry no authentication: whoever may submit texts to
// decrypt_param and see whether they open learns, text by text, whether a
// forged padding is valid, which is enough to recover plaintexts block by
// block.  decrypt_param must not be offered to untrusted callers.
#include "vornix/glue.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char *kKeyVariable = "VORNIX_PARAM_KEY";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;

// One line for every failure to open a text, whatever the reason: the line
// names no detail of the text or the key.  It does not hide whether a text
// opened, so it is no defence against a padding oracle (see above).
constexpr const char *kOpenFailure = "Decryption error: cannot open the sealed text";
constexpr const char *kNoKey = "no 32-byte key configured (VORNIX_PARAM_KEY)";

// The configured key as bytes of exactly 32, or none: a Base64 value that is
// strictly valid and decodes to 32 bytes.  AES would also take 16 or 24 bytes
// and quietly seal with a weaker cipher, so those are refused too.
py::object key_from_environment() {
    py::object value = glue::global("os").attr("environ").attr("get")(kKeyVariable);
    if (value.is_none()) return py::none();
    try {
        py::object key = glue::global("base64").attr("b64decode")(value.attr("strip")(), "validate"_a = true);
        if (py::len(key) == kKeyBytes) return key;
    } catch (py::error_already_set &e) {
        if (!glue::is_exception(e)) throw;
    }
    return py::none();
}

// The module's current KEY when it is bytes of exactly 32, else none.
std::optional<py::bytes> current_key() {
    py::object key = glue::global("KEY");
    if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != static_cast<Py_ssize_t>(kKeyBytes))
        return std::nullopt;
    return py::reinterpret_borrow<py::bytes>(key);
}

py::object new_cipher(const py::bytes &key, py::handle iv) {
    py::object aes = glue::global("AES");
    return aes.attr("new")(key, aes.attr("MODE_CBC"), iv);
}

py::object block_size() { return glue::global("AES").attr("block_size"); }

py::object seal(py::handle plain_text, const py::bytes &key) {
    py::object iv = glue::global("get_random_bytes")(kIvBytes);
    py::object cipher = new_cipher(key, iv);
    py::object padded = glue::global("pad")(plain_text.attr("encode")("utf-8"), block_size());
    py::object ciphertext = cipher.attr("encrypt")(padded);
    return glue::global("b64encode")(iv + ciphertext).attr("decode")("utf-8");
}

py::object open_sealed(py::handle encrypted_text, const py::bytes &key) {
    py::object raw = glue::global("b64decode")(encrypted_text.attr("encode")("utf-8"));
    py::object iv = raw[py::slice(py::none(), py::int_(kIvBytes), py::none())];
    py::object ciphertext = raw[py::slice(py::int_(kIvBytes), py::none(), py::none())];
    py::object padded = new_cipher(key, iv).attr("decrypt")(ciphertext);
    return glue::global("unpad")(padded, block_size()).attr("decode")("utf-8");
}

py::object encrypt_param(py::object plain_text) {
    py::object sealed = py::none();
    std::optional<py::error_already_set> failure = glue::exception_from([&] {
        std::optional<py::bytes> key = current_key();
        if (key)
            sealed = seal(plain_text, *key);
        else
            glue::print(std::string("Encryption error: ") + kNoKey);
    });
    if (failure) glue::report("Encryption error: ", *failure);
    return sealed;
}

py::object decrypt_param(py::object encrypted_text) {
    py::object opened;
    glue::exception_from([&] {
        std::optional<py::bytes> key = current_key();
        if (key) opened = open_sealed(encrypted_text, *key);
    });
    if (opened) return opened;
    glue::print(kOpenFailure);
    return py::none();
}

// KEY's type: bytes, usable wherever bytes are, whose every representation
// is the same fixed text.
constexpr const char *kHiddenKey = "<32-byte sealing key, not shown>";

py::object hidden_key_text(py::handle) { return py::str(kHiddenKey); }

py::object define_hidden_key_type(py::module_ &m) {
    glue::Class cls(m, "_HiddenKey", py::make_tuple(glue::builtin("bytes")),
                    "Bytes of a key whose representations do not show them.");
    cls.attr("__slots__", py::tuple());
    cls.def("__repr__", hidden_key_text, {glue::any("self")});
    cls.def("__str__", hidden_key_text, {glue::any("self")});
    return cls.finish();
}

}  // namespace

GLUE_MODULE(args, m) {
    m.attr("os") = glue::import("os");
    m.attr("base64") = glue::import("base64");
    m.attr("b64encode") = glue::import_from("base64", "b64encode");
    m.attr("b64decode") = glue::import_from("base64", "b64decode");
    m.attr("AES") = glue::import_from("Crypto.Cipher", "AES");
    m.attr("pad") = glue::import_from("Crypto.Util.Padding", "pad");
    m.attr("unpad") = glue::import_from("Crypto.Util.Padding", "unpad");
    m.attr("get_random_bytes") = glue::import_from("Crypto.Random", "get_random_bytes");

    py::object hidden_key = define_hidden_key_type(m);
    py::object key = key_from_environment();
    m.attr("KEY") = key.is_none() ? key : hidden_key(key);

    glue::def(m, "encrypt_param", encrypt_param, {glue::any("plain_text")},
              "Seal a text with AES-256-CBC under KEY: Base64 of a fresh 16-byte IV and the ciphertext of its "
              "PKCS#7-padded UTF-8 bytes.  Prints one error line and returns None when it cannot.");
    glue::def(m, "decrypt_param", decrypt_param, {glue::any("encrypted_text")},
              "Open a text sealed by encrypt_param under the same KEY.  Every failure prints the same error line "
              "and returns None.");
}
