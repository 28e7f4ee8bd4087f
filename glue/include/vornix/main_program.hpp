// Running an extension module's code as the main program.
//
// The interpreter cannot run an extension module with `python -m`; a console
// command calls run_as_main_program instead, which runs the module's code
// again under the name "__main__", in the namespace of sys.modules["__main__"],
// as `python -m` would run a Python module's code.
#pragma once

#include "vornix/glue.hpp"

namespace glue {

// Runs `module_code` on sys.modules["__main__"]: the classes and functions it
// makes belong to that namespace and read their globals from it, while the
// imported module keeps its own.
void run_as_main_program(void (*module_code)(py::module_ &));

}  // namespace glue
