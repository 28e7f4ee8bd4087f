// vornix_sdk.fast.inspect: loading a recipe's preprocessor out of its source
// text, and the source tools of the kit (retrieval, pruning, dependency
// listing, hashing of user functions' source).
#include "vornix/glue.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

bool is_import(py::handle node, py::handle ast) {
    return py::isinstance(node, ast.attr("Import")) || py::isinstance(node, ast.attr("ImportFrom"));
}

// The first top-level plain `def` of that name; none when there is none.
py::object find_function_node(py::handle body, py::handle ast, const py::str &function_name) {
    py::object FunctionDef = ast.attr("FunctionDef");
    for (py::handle node : body)
        if (py::isinstance(node, FunctionDef) && py::object(node.attr("name")).equal(function_name))
            return py::reinterpret_borrow<py::object>(node);
    return py::none();
}

py::object load_code_from_string(py::str source_code, py::str function_name) {
    const std::string name = glue::utf8(function_name);
    py::object ast = glue::global("ast");
    py::object builtins = glue::global("builtins");

    py::object tree;
    try {
        tree = ast.attr("parse")(source_code);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        glue::raise_in_except(e, PyExc_SyntaxError, "Failed to parse source code: " + glue::text_of(e));
    }

    py::object body = tree.attr("body");
    py::list import_nodes;
    for (py::handle node : body)
        if (is_import(node, ast)) import_nodes.append(node);

    py::object function_node = find_function_node(body, ast, function_name);
    if (function_node.is_none()) glue::raise(PyExc_ValueError, "Function '" + name + "' not found in source code.");

    import_nodes.append(function_node);
    py::object module_ast = ast.attr("Module")("body"_a = import_nodes, "type_ignores"_a = py::list());

    py::object compiled_code;
    try {
        compiled_code = builtins.attr("compile")(module_ast, "<ast>", "exec");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        glue::raise_in_except(e, PyExc_SyntaxError,
                              "Failed to compile function '" + name + "': " + glue::text_of(e));
    }

    // A fresh copy of the builtins namespace is the function's whole world.
    py::dict globals_dict = builtins.attr("__dict__").attr("copy")();
    try {
        builtins.attr("exec")(compiled_code, globals_dict, globals_dict);
    } catch (py::error_already_set &e) {
        if (!glue::is_exception(e)) throw;
        glue::raise_in_except(e, PyExc_RuntimeError,
                              "Error executing function '" + name + "': " + glue::text_of(e));
    }

    py::object loaded_function = globals_dict.attr("get")(function_name);
    if (!loaded_function.is_none() && py::bool_(loaded_function)) return loaded_function;
    glue::raise(PyExc_ValueError, "Function '" + name + "' was not successfully loaded.");
}

py::object hash_code_by_ast(py::str source_code) {
    py::object tree = glue::global("ast").attr("parse")(source_code);
    py::object ast_repr = glue::global("ast").attr("dump")(tree, "include_attributes"_a = false);
    py::object hash_obj = glue::global("hashlib").attr("sha256")();
    hash_obj.attr("update")(ast_repr.attr("encode")("utf-8"));
    return hash_obj.attr("hexdigest")();
}

}  // namespace

PYBIND11_MODULE(inspect, m) {
    glue::init_module(m);
    m.attr("inspect") = glue::import("inspect");
    m.attr("ast") = glue::import("ast");
    m.attr("hashlib") = glue::import("hashlib");
    m.attr("black") = glue::import("black");
    m.attr("builtins") = glue::import("builtins");
    m.attr("json") = glue::import("json");
    m.attr("subprocess") = glue::import("subprocess");
    m.attr("re") = glue::import("re");
    m.attr("Package") = glue::import("vornix_sdk.dto.preprocessor").attr("Package");

    glue::def(m, "load_code_from_string", load_code_from_string,
              {glue::text("source_code"), glue::text("function_name")},
              "Load a function from a string of source code.");
    glue::def(m, "hash_code_by_ast", hash_code_by_ast, {glue::text("source_code")},
              "Returns a SHA256 hash of the AST (structure only) of the given source_code.");
}
