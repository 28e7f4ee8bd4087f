// vornix_sdk.fast.inspect: loading a recipe's preprocessor out of its source
// text, and the source tools of the kit (retrieval, pruning, dependency
// listing, hashing of user functions' source).
#include "vornix/glue.hpp"
#include "vornix/calls.hpp"

#include <deque>

namespace py = pybind11;
using namespace py::literals;

namespace {

// The fields read on every node of a walk, as interned names (compiled Python
// code reads attributes the same way).  Made once and kept for the process.
struct FieldNames {
    py::handle fields, id, attr, value, func, name;
};

const FieldNames &field() {
    static const FieldNames names = [] {
        auto intern = [](const char *name) { return py::handle(glue::interned(name)); };
        return FieldNames{intern("_fields"), intern("id"), intern("attr"), intern("value"), intern("func"),
                          intern("name")};
    }();
    return names;
}

// The node classes this module looks at, read from the module's `ast`.
struct Nodes {
    py::object ast = glue::global("ast");
    py::object Import = ast.attr("Import");
    py::object ImportFrom = ast.attr("ImportFrom");
    py::object FunctionDef = ast.attr("FunctionDef");
    py::object Call = ast.attr("Call");
    py::object Name = ast.attr("Name");
    py::object Attribute = ast.attr("Attribute");
    py::object Expr = ast.attr("Expr");
    py::object Constant = ast.attr("Constant");
    py::object AST = ast.attr("AST");

    bool is_import(py::handle node) const { return py::isinstance(node, Import) || py::isinstance(node, ImportFrom); }

    // ast.walk(root) without its Python frames: `visit` gets the root and every
    // node below it in the same order, breadth first, each node's children
    // (read through its `_fields`) queued before the node itself is visited.
    template <class Visit>
    void walk(py::handle root, Visit &&visit) const {
        std::deque<py::object> todo{py::reinterpret_borrow<py::object>(root)};
        while (!todo.empty()) {
            py::object node = std::move(todo.front());
            todo.pop_front();
            queue_children(node, todo);
            visit(py::handle(node));
        }
    }

private:
    // ast.iter_child_nodes: every field that is a node, and the nodes of every
    // field that is a list; a field the node does not have is passed over.
    void queue_children(py::handle node, std::deque<py::object> &todo) const {
        for (py::handle name : py::object(node.attr(field().fields))) {
            PyObject *value = PyObject_GetAttr(node.ptr(), name.ptr());
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object child = py::reinterpret_steal<py::object>(value);
            if (py::isinstance(child, AST)) {
                todo.push_back(std::move(child));
            } else if (PyList_Check(child.ptr())) {
                for (py::handle item : child)
                    if (py::isinstance(item, AST)) todo.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Loading a function out of source text, hashing source
// ---------------------------------------------------------------------------

// The first top-level plain `def` of that name; none when there is none.
py::object find_function_node(const Nodes &n, py::handle body, const py::str &function_name) {
    for (py::handle node : body)
        if (py::isinstance(node, n.FunctionDef) && py::object(node.attr("name")).equal(function_name))
            return py::reinterpret_borrow<py::object>(node);
    return py::none();
}

py::object load_code_from_string(py::str source_code, py::str function_name) {
    const std::string name = glue::utf8(function_name);
    Nodes n;
    py::object builtins = glue::global("builtins");

    py::object tree = glue::replace_error(PyExc_SyntaxError, PyExc_SyntaxError, "Failed to parse source code: ",
                                          [&] { return n.ast.attr("parse")(source_code); });

    py::object body = tree.attr("body");
    py::list import_nodes;
    for (py::handle node : body)
        if (n.is_import(node)) import_nodes.append(node);

    py::object function_node = find_function_node(n, body, function_name);
    if (function_node.is_none()) glue::raise(PyExc_ValueError, "Function '" + name + "' not found in source code.");

    import_nodes.append(function_node);
    py::object module_ast = n.ast.attr("Module")("body"_a = import_nodes, "type_ignores"_a = py::list());

    py::object compiled_code =
        glue::replace_error(PyExc_SyntaxError, PyExc_SyntaxError, "Failed to compile function '" + name + "': ",
                            [&] { return builtins.attr("compile")(module_ast, "<ast>", "exec"); });

    // A fresh copy of the builtins namespace is the function's whole world.
    py::dict globals_dict = builtins.attr("__dict__").attr("copy")();
    glue::replace_error(PyExc_Exception, PyExc_RuntimeError, "Error executing function '" + name + "': ",
                        [&] { builtins.attr("exec")(compiled_code, globals_dict, globals_dict); });

    py::object loaded_function = globals_dict.attr("get")(function_name);
    if (!glue::truthy(loaded_function))
        glue::raise(PyExc_ValueError, "Function '" + name + "' was not successfully loaded.");
    return loaded_function;
}

py::object hash_code_by_ast(py::str source_code) {
    py::object ast = glue::global("ast");
    py::object tree = ast.attr("parse")(source_code);
    py::object ast_repr = ast.attr("dump")(tree, "include_attributes"_a = false);
    py::object hash_obj = glue::global("hashlib").attr("sha256")();
    hash_obj.attr("update")(ast_repr.attr("encode")("utf-8"));
    return hash_obj.attr("hexdigest")();
}

// ---------------------------------------------------------------------------
// Shared pieces of the source tools
// ---------------------------------------------------------------------------

// The part of a dotted module name before its first ".".
py::object root_package(py::handle dotted_name) { return dotted_name.attr("split")(".", 1)[py::int_(0)]; }

// The whole text of a file, opened for this one read; none as the encoding
// means the interpreter's default.
py::object read_text(py::handle path, py::handle encoding) {
    py::object file = glue::global("builtins").attr("open")(path, "r", "encoding"_a = encoding);
    return glue::with_file(file, [](py::handle opened) { return opened.attr("read")(); });
}

py::object empty_list(const py::error_already_set &) { return py::list(); }

// ---------------------------------------------------------------------------
// Notebook code
// ---------------------------------------------------------------------------

// A Jupyter kernel (ipykernel 6 and later) compiles each cell under the name
// of a file "<digits>.py" in its own temporary folder "ipykernel_<pid>".
bool is_kernel_cell_file(py::handle file_name) {
    return !glue::global("re").attr("search")(R"((?:^|[\\/])ipykernel_[0-9]+[\\/][0-9]+\.py\Z)", file_name).is_none();
}

// The file name of code typed into a notebook cell, as the compiler of the
// running shell named it.
bool is_cell_file(py::handle file_name) {
    return !glue::global("re").attr("match")(R"(<ipython-input-\d+-\w+>)", file_name).is_none() ||
           is_kernel_cell_file(file_name);
}

// The running kernel's shell, none outside a kernel.  IPython is imported
// here, never when the module loads.
py::object running_shell() { return glue::import("IPython").attr("get_ipython")(); }

// The root package of the module of every value of the kernel's namespace,
// in namespace order; values of the notebook itself ("__main__") and of
// modules whose name starts with "_" give none.
py::list namespace_roots(py::handle user_ns) {
    py::object getmodule = glue::global("inspect").attr("getmodule");
    py::list roots;
    for (py::handle item : user_ns.attr("items")()) {
        py::object module = getmodule(item[py::int_(1)]);
        if (!glue::truthy(module)) continue;
        py::object name = module.attr("__name__");
        if (glue::truthy(name.attr("startswith")("_"))) continue;
        roots.append(root_package(name));
    }
    return roots;
}

// "name", or "name as alias" when the alias renames it.
py::object alias_text(py::handle alias) {
    py::object name = alias.attr("name");
    py::object asname = alias.attr("asname");
    return glue::truthy(asname) ? name + py::str(" as ") + asname : name;
}

// The import lines of one cell's statements, at every depth of its tree.
void add_cell_import_lines(const Nodes &n, py::handle tree, py::list &lines) {
    n.walk(tree, [&](py::handle node) {
        if (py::isinstance(node, n.Import)) {
            for (py::handle alias : node.attr("names")) lines.append(py::str("import ") + alias_text(alias));
        } else if (py::isinstance(node, n.ImportFrom)) {
            py::object module = node.attr("module");
            if (!glue::truthy(module)) return;  // "from . import x" names no module
            py::list names;
            for (py::handle alias : node.attr("names")) names.append(alias_text(alias));
            py::object dots = py::str(".") * py::object(node.attr("level"));
            lines.append(py::str("from ") + dots + module + py::str(" import ") + py::str(", ").attr("join")(names));
        }
    });
}

// The kernel's import lines: one for the root package of every namespace
// value's module, one for every import statement of the input history, each
// text once.  A cell that does not parse gives no lines; every other failure
// passes to the caller.
py::list kernel_import_lines(py::handle user_ns) {
    Nodes n;
    py::list lines;
    for (py::handle root : namespace_roots(user_ns)) lines.append(py::str("import ") + root);
    for (py::handle cell : user_ns.attr("get")("In", py::list())) {
        if (!PyUnicode_Check(cell.ptr())) continue;
        try {
            add_cell_import_lines(n, n.ast.attr("parse")(cell), lines);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
        }
    }
    return py::list(py::set(lines));
}

py::object get_ipython_imports() {
    return glue::best_effort(
        "Warning: Error getting IPython imports: ",
        []() -> py::object {
            py::object shell = running_shell();
            if (shell.is_none()) return py::list();
            return kernel_import_lines(shell.attr("user_ns"));
        },
        empty_list);
}

py::object get_full_source_with_imports(py::object obj) {
    return glue::best_effort(
        "Warning: Error getting source code: ",
        [&]() -> py::object {
            py::object inspect = glue::global("inspect");
            py::object source = inspect.attr("getsource")(obj);
            py::object file_name = inspect.attr("getfile")(obj);
            if (is_cell_file(file_name)) {
                py::object imports = glue::global("get_ipython_imports")();
                if (!glue::truthy(imports)) return source;
                return py::str("\n").attr("join")(imports) + py::str("\n\n") + source;
            }
            if (!glue::truthy(file_name.attr("startswith")("<"))) return read_text(file_name, py::str("utf-8"));
            return source;
        },
        [&](const py::error_already_set &e) -> py::object {
            glue::Handling handling(e);
            return glue::global("inspect").attr("getsource")(obj);
        });
}

// ---------------------------------------------------------------------------
// Dependency listing
// ---------------------------------------------------------------------------

// The code file names that stand for code of the running notebook kernel.
bool is_notebook_code_file(const py::str &code_file) {
    return glue::truthy(code_file.attr("startswith")("<ipython-input")) || is_kernel_cell_file(code_file);
}

// The notebook's code as one module text: the kernel's import lines and the
// cell now running (the last entry of the input history; an empty text when
// there is no history).  When the import lines cannot be listed, the error
// passes, so that the dependency listing reports it and gives nothing.
py::object kernel_source(py::handle user_ns) {
    py::list lines = kernel_import_lines(user_ns);
    py::list default_history;
    default_history.append(py::str(""));
    lines.append(user_ns.attr("get")("In", default_history)[py::int_(-1)]);
    return py::str("\n").attr("join")(lines);
}

// The root package of every module that the tree imports, at every depth.
void add_imported_roots(const Nodes &n, py::handle tree, py::set &packages) {
    n.walk(tree, [&](py::handle node) {
        if (py::isinstance(node, n.Import)) {
            for (py::handle alias : node.attr("names")) packages.add(root_package(alias.attr("name")));
        } else if (py::isinstance(node, n.ImportFrom)) {
            py::object module = node.attr("module");
            if (glue::truthy(module)) packages.add(root_package(module));
        }
    });
}

py::object package_record(py::handle entry, py::handle Package) {
    py::object name = entry["package"]["package_name"];
    py::object version = entry["package"]["installed_version"];
    py::list dependencies;
    for (py::handle dependency : entry["dependencies"]) dependencies.append(dependency["package_name"]);
    return Package("name"_a = name, "version"_a = version, "dependencies"_a = dependencies);
}

// Asks pipdeptree about the packages and turns its JSON answer into records.
py::object describe_packages(const py::set &packages) {
    py::object subprocess = glue::global("subprocess");
    py::object json = glue::global("json");
    std::optional<glue::Escaped> escaped;
    try {
        py::list command;
        for (const char *arg : {"pipdeptree", "--json", "--packages"}) command.append(py::str(arg));
        command.append(py::str(",").attr("join")(packages));
        py::object result = subprocess.attr("run")(command, "capture_output"_a = true, "text"_a = true);
        py::object answer = json.attr("loads")(result.attr("stdout"));
        py::object Package = glue::global("Package");
        py::list package_list;
        for (py::handle entry : answer) package_list.append(package_record(entry, Package));
        return package_list;
    } catch (py::error_already_set &) {
        escaped.emplace();
    }
    const py::error_already_set &e = escaped->error();
    if (!e.matches(subprocess.attr("SubprocessError")) && !e.matches(json.attr("JSONDecodeError"))) escaped->rethrow();
    glue::report("Warning: Error running pipdeptree: ", e);
    return py::list();
}

py::object find_dependencies(py::str code_file) {
    return glue::best_effort(
        "Warning: Error finding dependencies: ",
        [&]() -> py::object {
            Nodes n;
            py::set packages;
            py::object tree;
            if (is_notebook_code_file(code_file)) {
                py::object shell = running_shell();
                if (shell.is_none()) return py::list();
                py::object user_ns = shell.attr("user_ns");
                for (py::handle root : namespace_roots(user_ns)) packages.add(root);
                tree = n.ast.attr("parse")(kernel_source(user_ns));
            } else {
                tree = n.ast.attr("parse")(read_text(code_file, py::none()));
            }
            add_imported_roots(n, tree, packages);
            if (packages.empty()) return py::list();
            return describe_packages(packages);
        },
        empty_list);
}

// ---------------------------------------------------------------------------
// Call closure and import pruning
// ---------------------------------------------------------------------------

// Name to definition of every top-level plain `def`; the last one of a name wins.
py::dict top_level_functions(const Nodes &n, py::handle tree) {
    py::dict func_map;
    for (py::handle node : tree.attr("body"))
        if (py::isinstance(node, n.FunctionDef)) func_map[node.attr(field().name)] = node;
    return func_map;
}

py::object get_function_dependencies(py::object tree, py::str func_name) {
    Nodes n;
    py::dict func_map = top_level_functions(n, tree);
    std::vector<py::object> to_visit{func_name};
    py::set included;
    while (!to_visit.empty()) {
        py::object current = std::move(to_visit.back());
        to_visit.pop_back();
        if (included.contains(current) || !func_map.contains(current)) continue;
        included.add(current);
        n.walk(func_map[current], [&](py::handle node) {
            if (!py::isinstance(node, n.Call)) return;
            py::object callee = node.attr(field().func);
            if (!py::isinstance(callee, n.Name)) return;
            py::object name = callee.attr(field().id);
            if (func_map.contains(name) && !included.contains(name)) to_visit.push_back(name);
        });
    }
    return included;
}

// Visible name ("as" name, else the imported one) to (imported name, alias
// node), in alias order.
py::dict import_aliases(py::handle statement) {
    py::dict names;
    for (py::handle alias : statement.attr("names")) {
        py::object name = alias.attr("name");
        py::object asname = alias.attr("asname");
        names[glue::truthy(asname) ? asname : name] = py::make_tuple(name, alias);
    }
    return names;
}

bool is_star_import(py::handle statement) {
    for (py::handle alias : statement.attr("names"))
        if (py::object(alias.attr("name")).equal(py::str("*"))) return true;
    return false;
}

// Every top-level import statement: its aliases, or none for a star import.
py::dict top_level_imports(const Nodes &n, py::handle body) {
    py::dict imported_names;
    for (py::handle node : body) {
        if (py::isinstance(node, n.Import))
            imported_names[node] = import_aliases(node);
        else if (py::isinstance(node, n.ImportFrom))
            imported_names[node] = is_star_import(node) ? py::object(py::none()) : py::object(import_aliases(node));
    }
    return imported_names;
}

// "a.b.c" gives "a.b.c", "a.b" and "a"; a chain that does not start at a
// bare name gives nothing.
void add_attribute_chain(const Nodes &n, py::handle attribute, py::set &used_names) {
    std::vector<py::object> parts;  // outermost first
    py::object current = py::reinterpret_borrow<py::object>(attribute);
    while (py::isinstance(current, n.Attribute)) {
        parts.push_back(current.attr(field().attr));
        current = current.attr(field().value);
    }
    if (!py::isinstance(current, n.Name)) return;
    parts.push_back(current.attr(field().id));
    py::str dot(".");
    for (std::size_t start = 0; start < parts.size(); ++start) {
        py::list dotted;
        for (std::size_t i = parts.size(); i-- > start;) dotted.append(parts[i]);
        used_names.add(dot.attr("join")(dotted));
    }
}

// Name to every top-level plain `def` of that name, in body order.
py::dict definitions_by_name(const Nodes &n, py::handle body) {
    py::dict definitions;
    for (py::handle node : body) {
        if (!py::isinstance(node, n.FunctionDef)) continue;
        py::object name = node.attr(field().name);
        PyObject *same_name = PyDict_SetDefault(definitions.ptr(), name.ptr(), py::list().ptr());  // borrowed
        if (!same_name || PyList_Append(same_name, node.ptr()) < 0) throw py::error_already_set();
    }
    return definitions;
}

// Every bare name and dotted attribute prefix used in the top-level
// definitions of the needed functions (all definitions of a name).
py::set names_used_by(const Nodes &n, py::handle body, const py::set &needed_functions) {
    py::set used_names;
    if (needed_functions.empty()) return used_names;
    py::dict definitions = definitions_by_name(n, body);
    for (py::handle wanted : needed_functions) {
        PyObject *same_name = PyDict_GetItemWithError(definitions.ptr(), wanted.ptr());
        if (!same_name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        for (py::handle definition : py::reinterpret_borrow<py::list>(same_name)) {
            n.walk(definition, [&](py::handle inner) {
                if (py::isinstance(inner, n.Name))
                    used_names.add(inner.attr(field().id));
                else if (py::isinstance(inner, n.Attribute))
                    add_attribute_chain(n, inner, used_names);
            });
        }
    }
    return used_names;
}

// A new import statement with only the used aliases; none when no alias is used.
py::object pruned_import(const Nodes &n, py::handle statement, py::handle names, const py::set &used_names) {
    py::list used_aliases;
    for (py::handle entry : names.attr("items")()) {
        py::object visible = entry[py::int_(0)];
        py::object orig_name = entry[py::int_(1)][py::int_(0)];
        py::object alias_node = entry[py::int_(1)][py::int_(1)];
        if (used_names.contains(visible) || used_names.contains(orig_name)) used_aliases.append(alias_node);
    }
    if (used_aliases.empty()) return py::none();
    if (py::isinstance(statement, n.Import)) return n.Import("names"_a = used_aliases);
    return n.ImportFrom("module"_a = statement.attr("module"), "names"_a = used_aliases,
                        "level"_a = statement.attr("level"));
}

void remove_unused_imports(py::object tree, py::set needed_functions) {
    Nodes n;
    py::object body = tree.attr("body");
    py::dict imported_names = top_level_imports(n, body);
    if (imported_names.empty()) return;

    py::set used_names = names_used_by(n, body, needed_functions);
    py::list new_body;
    for (py::handle node : body) {
        if (!imported_names.contains(node)) {
            new_body.append(node);
            continue;
        }
        py::object names = imported_names[node];
        if (names.is_none()) {  // a star import stays as it is
            new_body.append(node);
            continue;
        }
        py::object statement = pruned_import(n, node, names, used_names);
        if (!statement.is_none()) new_body.append(statement);
    }
    tree.attr("body") = new_body;
}

// ---------------------------------------------------------------------------
// Cleaned module source
// ---------------------------------------------------------------------------

// The object's file, or "<ipython-input>" for an object that has none.
py::object file_of(py::handle obj) {
    try {
        return glue::global("inspect").attr("getfile")(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::str("<ipython-input>");
    }
}

bool is_text_statement(const Nodes &n, py::handle node) {
    if (!py::isinstance(node, n.Expr)) return false;
    py::object value = node.attr("value");
    return py::isinstance(value, n.Constant) && PyUnicode_Check(py::object(value.attr("value")).ptr());
}

// The imports, the needed functions and the first bare string of the body,
// in body order.
py::list module_outline(const Nodes &n, py::handle body, py::handle needed_functions) {
    py::list filtered_body;
    bool docstring_included = false;
    for (py::handle node : body) {
        if (n.is_import(node)) {
            filtered_body.append(node);
        } else if (py::isinstance(node, n.FunctionDef)) {
            if (glue::contains(needed_functions, node.attr("name"))) filtered_body.append(node);
        } else if (!docstring_included && is_text_statement(n, node)) {
            filtered_body.append(node);
            docstring_included = true;
        }
    }
    return filtered_body;
}

py::object get_cleaned_module_source(py::object obj) {
    py::object source_code = glue::global("get_full_source_with_imports")(obj);
    py::object file_path = file_of(obj);
    Nodes n;
    py::object tree = n.ast.attr("parse")(source_code);
    py::object func_name = obj.attr("__name__");
    py::object needed_functions = glue::global("get_function_dependencies")(tree, func_name);
    needed_functions.attr("add")(func_name);
    tree.attr("body") = module_outline(n, tree.attr("body"), needed_functions);
    glue::global("remove_unused_imports")(tree, needed_functions);
    py::object black = glue::global("black");
    py::object unparsed = n.ast.attr("unparse")(tree);
    py::object cleaned_code = black.attr("format_str")(unparsed, "mode"_a = black.attr("FileMode")());
    return py::make_tuple(file_path, func_name, cleaned_code);
}

constexpr const char *kCleanedSourceDoc =
    "Given a function object, return minimal source code containing:\n"
    "- The function itself\n"
    "- All local functions it depends on (recursively)\n"
    "- Module docstring (if present)\n"
    "- Necessary imports only (unused imports and symbols removed)\n"
    "\n"
    "Works with both file-based and IPython-cell-based code.\n"
    "\n"
    "Returns:\n"
    "  - file_path: str, path to the original file or '<ipython-input>'\n"
    "  - func_name: str, name of the function\n"
    "  - cleaned_code: str, the cleaned source code";

}  // namespace

GLUE_MODULE(inspect, m) {
    m.attr("inspect") = glue::import("inspect");
    m.attr("ast") = glue::import("ast");
    m.attr("hashlib") = glue::import("hashlib");
    m.attr("black") = glue::import("black");
    m.attr("builtins") = glue::import("builtins");
    m.attr("json") = glue::import("json");
    m.attr("subprocess") = glue::import("subprocess");
    m.attr("re") = glue::import("re");
    m.attr("Package") = glue::import_from("vornix_sdk.dto.preprocessor", "Package");

    glue::def(m, "get_ipython_imports", get_ipython_imports, {}, "Get all imports from the IPython environment.");
    glue::def(m, "get_full_source_with_imports", get_full_source_with_imports, {glue::any("obj")},
              "Get the complete source code including imports for both file-based and IPython code.");
    glue::def(m, "load_code_from_string", load_code_from_string,
              {glue::text("source_code"), glue::text("function_name")},
              "Load a function from a string of source code.");
    glue::def(m, "get_function_dependencies", get_function_dependencies, {glue::any("tree"), glue::text("func_name")},
              "Given an AST and a function name, returns a set of function names that need to be included.");
    glue::def(m, "remove_unused_imports", remove_unused_imports, {glue::any("tree"), glue::set("needed_functions")},
              "Remove unused import statements and unused symbols from imports from the AST.");
    glue::def(m, "get_cleaned_module_source", get_cleaned_module_source, {glue::any("obj")}, kCleanedSourceDoc);
    glue::def(m, "find_dependencies", find_dependencies, {glue::text("code_file")},
              "Extract root package names from imports in a Python file");
    glue::def(m, "hash_code_by_ast", hash_code_by_ast, {glue::text("source_code")},
              "Returns a SHA256 hash of the AST (structure only) of the given source_code.");
}
